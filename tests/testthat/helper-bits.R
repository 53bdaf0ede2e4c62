# Bit-for-bit comparison of doubles. NA and NaN count as alike, since NaN
# payloads are not portable; every other value, signed zeros included, must
# match exactly, and so must attributes such as dim.
same_bits <- function(x, y) {
  if (!identical(attributes(x), attributes(y)) || length(x) != length(y)) return(FALSE)
  if (!is.double(x) || !is.double(y)) return(identical(x, y))
  nan_x <- is.na(x)
  if (!identical(nan_x, is.na(y))) return(FALSE)
  identical(as.vector(x)[!nan_x], as.vector(y)[!nan_x], num.eq = FALSE)
}

expect_bitwise <- function(object, expected, label = NULL) {
  if (is.null(label)) label <- paste(deparse(substitute(object)), collapse = " ")
  ok <- same_bits(object, expected)
  shown <- utils::capture.output(utils::str(list(actual = object, expected = expected)))
  expect(ok, sprintf("%s differs from the expected value in its bits.\n%s", label,
                     paste(shown, collapse = "\n")))
  invisible(object)
}
