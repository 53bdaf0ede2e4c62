#' vornakelto: simplex regression for responses in the unit interval
#'
#' Regression models for continuous responses strictly inside (0, 1), such
#' as proportions, rates and fractions, that follow the simplex distribution.
#' The mean and the dispersion each have their own linear predictor, and a
#' goodness-of-fit test checks the fitted model. The numerical work runs in
#' compiled C++ code.
#'
#' @section The model:
#' The simplex distribution \eqn{S(\mu, \sigma^2)}{S(mu, sigma2)} has mean
#' \eqn{\mu \in (0, 1)}{mu in (0, 1)}, dispersion
#' \eqn{\sigma^2 > 0}{sigma2 > 0} and density
#' \deqn{f(y; \mu, \sigma^2) = [2\pi\sigma^2 \{y(1-y)\}^3]^{-1/2}
#'   \exp\{-d(y; \mu) / (2\sigma^2)\}, \quad 0 < y < 1,}{f(y; mu, sigma2) =
#'   [2 pi sigma2 (y (1 - y))^3]^(-1/2) exp(-d(y; mu) / (2 sigma2)), 0 < y < 1,}
#' with unit deviance
#' \deqn{d(y; \mu) = \frac{(y - \mu)^2}{y(1-y)\mu^2(1-\mu)^2}.}{d(y; mu) =
#'   (y - mu)^2 / (y (1 - y) mu^2 (1 - mu)^2).}
#' A simplex regression model for independent responses \eqn{y_i}{y_i} sets
#' \deqn{g(\mu_i) = x_i^\top \beta, \qquad h(\sigma^2_i) = z_i^\top \gamma,}{g(mu_i)
#'   = x_i' beta,  h(sigma2_i) = z_i' gamma,}
#' with a mean link \eqn{g}{g} (logit by default) and a dispersion link
#' \eqn{h}{h} (log by default); see [simplex_link()]. In a formula the two
#' linear predictors are separated by a bar: `y ~ x1 + x2 | z1`; case
#' weights and offsets in either predictor are allowed. The variance
#' of \eqn{y}{y} is a function of both \eqn{\mu}{mu} and
#' \eqn{\sigma^2}{sigma2} (see [predict.simplex_reg()]), so
#' \eqn{\sigma^2}{sigma2} is not the variance itself.
#'
#' @section Functions by task:
#' \describe{
#'   \item{The distribution}{[dsimplex()], [psimplex()], [qsimplex()] and
#'     [rsimplex()] for the density, distribution function, quantiles and
#'     random variates of \eqn{S(\mu, \sigma^2)}{S(mu, sigma2)};
#'     [rinvgauss()] for inverse Gaussian variates (from which the simplex
#'     variates are built).}
#'   \item{Fitting}{[simplex_reg()] (formula interface),
#'     [simplex_reg_fit()] (design matrices, for simulation loops),
#'     [simplex_control()] (optimiser settings) and [simplex_link()] (link
#'     functions).}
#'   \item{Clustered and longitudinal data}{[simplex_mixed()]: random
#'     effects in the mean submodel in lme4's syntax, with `fixef()`,
#'     `ranef()`, `VarCorr()` and the usual methods (see
#'     [simplex_mixed-methods]).}
#'   \item{Working with a fit}{`print()`, [summary()][summary.simplex_reg()],
#'     `coef()`, `vcov()`, `confint()`, `logLik()`, `AIC()`, `BIC()`,
#'     `nobs()`, `fitted()`, `anova()`, `update()`, `model.frame()`,
#'     `model.matrix()`, `terms()` (see [simplex_reg-methods]);
#'     [predict()][predict.simplex_reg()] for means, dispersions, variances
#'     and quantiles; [residuals()][residuals.simplex_reg()] (quantile
#'     residuals by default) and `cooks.distance()`;
#'     [plot()][plot.simplex_reg()] for diagnostic plots;
#'     [simulate()][simulate.simplex_model()] for new responses from the fit.}
#'   \item{Goodness of fit}{[gof_test()], an information-matrix test of the
#'     fitted model with a bootstrap p-value corrected by a second level, or
#'     a normal approximation.}
#'   \item{Other packages}{`tidy()`, `glance()` and `augment()` for
#'     \pkg{broom} (see [tidy.simplex_reg()]); estimated marginal means with
#'     \pkg{emmeans} for the mean submodel (see
#'     [recover_data.simplex_reg()]). Both are registered when those
#'     packages are loaded; neither is needed to use vornakelto.}
#'   \item{Low-level routines (for developers)}{[deviance_simplex()] and
#'     [u1_vec()] (unit deviance and the mean score term),
#'     [loglik_simplex()] and [score_simplex()] (log-likelihood and score
#'     of the logit/log model), [build_delta()] and [compute_kvec()] (the
#'     building blocks of the goodness-of-fit statistic). They are the
#'     compiled routines with thin argument checks, exported so that new
#'     tests and methods can be built on them; a data analysis does not
#'     need them.}
#' }
#'
#' The vignette `vignette("simplex-regression", package = "vornakelto")`
#' walks through a complete analysis.
#'
#' @references
#' Barndorff-Nielsen, O. E. and Jorgensen, B. (1991). Some parametric models
#' on the simplex. *Journal of Multivariate Analysis*, **39**, 106--116.
#'
#' Jorgensen, B. (1997). *The Theory of Dispersion Models*. Chapman & Hall,
#' London.
#'
#' Song, P. X.-K. and Tan, M. (2000). Marginal models for longitudinal
#' continuous proportional data. *Biometrics*, **56**, 496--502.
#'
#' Song, P. X.-K., Qiu, Z. and Tan, M. (2004). Modelling heterogeneous
#' dispersion in marginal models for longitudinal proportional data.
#' *Biometrical Journal*, **46**, 540--553.
#'
#' Michael, J. R., Schucany, W. R. and Haas, R. W. (1976). Generating random
#' variates using transformations with multiple roots. *The American
#' Statistician*, **30**, 88--90.
#'
#' White, H. (1982). Maximum likelihood estimation of misspecified models.
#' *Econometrica*, **50**, 1--25.
#'
#' Cox, D. R. and Snell, E. J. (1968). A general definition of residuals.
#' *Journal of the Royal Statistical Society, Series B*, **30**, 248--275.
#'
#' Firth, D. (1993). Bias reduction of maximum likelihood estimates.
#' *Biometrika*, **80**, 27--38.
#'
#' Kosmidis, I. and Firth, D. (2009). Bias reduction in exponential family
#' nonlinear models. *Biometrika*, **96**, 793--804.
#'
#' Kosmidis, I. and Firth, D. (2010). A generic algorithm for reducing bias
#' in parametric estimation. *Electronic Journal of Statistics*, **4**,
#' 1097--1112.
#'
#' @examples
#' set.seed(1)
#' d <- data.frame(x = runif(200), g = gl(2, 100, labels = c("a", "b")))
#' d$y <- rsimplex(200, plogis(-0.5 + d$x), exp(0.5 + 0.5 * (d$g == "b")))
#' fit <- simplex_reg(y ~ x | g, data = d)
#' summary(fit)
#' predict(fit, data.frame(x = 0.5, g = c("a", "b")), type = "quantile",
#'         at = c(0.1, 0.9))
#'
#' @keywords internal
#' @useDynLib vornakelto, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

.onUnload <- function(libpath) {
  library.dynam.unload("vornakelto", libpath)
}
