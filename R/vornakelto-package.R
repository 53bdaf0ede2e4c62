#' vornakelto: simplex regression for responses in the unit interval
#'
#' Models for responses strictly inside (0, 1) that follow the simplex
#' distribution S(mu, sigma2), with a logit link for the mean and a log link
#' for the dispersion. The numerical work runs in compiled code.
#'
#' @keywords internal
#' @useDynLib vornakelto, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

.onUnload <- function(libpath) {
  library.dynam.unload("vornakelto", libpath)
}
