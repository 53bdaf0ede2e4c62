# Errors that say a computation was stopped from outside, by a time limit
# set with setTimeLimit() or by memory running out, rather than that it
# failed. Code that takes a failed fit as an outcome to count (a bootstrap
# refit, a fallback from one optimiser to another) passes these on. R
# raises them as plain errors, told apart by their (translated) messages.
is_stop_from_outside <- function(e) {
  msg <- conditionMessage(e)
  limits <- c("reached elapsed time limit", "reached CPU time limit",
              "reached session elapsed time limit", "reached session CPU time limit")
  prefixes <- c(limits, gettext(limits, domain = "R"),
                "cannot allocate vector of size",
                sub(" %.*", "", gettext("cannot allocate vector of size %0.1f Gb", domain = "R")))
  any(startsWith(msg, prefixes))
}
