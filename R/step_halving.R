# Step halving, the one rule of the Newton-type loops of the package: try
# the candidate `propose(from, step)` (by default from + step) and, while
# `accept` refuses it, halve the step and try again, at most `max_halvings`
# times. `evaluate(candidate)` gives what `accept(value)` judges and what
# the caller keeps. `accept` gives one logical for the whole step, or one
# per entry of the step when each entry belongs to its own problem (the
# random effect of one cluster, say): then only the refused entries are
# halved. A missing verdict counts as a refusal.
#
# Returns the last candidate tried (accepted or not), its value, the step
# as the loop left it (halved once more after a last refusal), the number
# of halvings before the last try, and whether that try was accepted.
halve_until <- function(evaluate, from, step, accept, max_halvings,
                        propose = function(from, step) from + step) {
  for (halving in 0:max_halvings) {
    candidate <- propose(from, step)
    value <- evaluate(candidate)
    ok <- accept(value)
    ok <- !is.na(ok) & ok
    if (all(ok)) break
    if (length(ok) == 1L) step <- step / 2 else step[!ok] <- step[!ok] / 2
  }
  list(candidate = candidate, value = value, step = step, halvings = halving,
       accepted = all(ok))
}
