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
  act <- quasi_label(rlang::enquo(object), label, arg = "object")
  ok <- same_bits(act$val, expected)
  expect(ok, sprintf("%s differs from the expected value in its bits.\n%s", act$lab,
                     paste(utils::capture.output(utils::str(list(actual = act$val, expected = expected))),
                           collapse = "\n")))
  invisible(act$val)
}
