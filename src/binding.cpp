// R's entry points: the eight .Call wrappers and the routine table.
//
// Each wrapper reads the same way: enter R's random-number scope, convert the
// arguments in order (double vectors and matrices are viewed in place, other
// numeric types coerced), call the routine, wrap its result. Locals are
// destroyed in reverse order: argument views, then the random-number scope
// (which stores the generator's state back), then the result holder.
#include <R_ext/Rdynload.h>

#include "call_frame.h"
#include "fit_statistics.h"
#include "random_generation.h"
#include "simplex_model.h"

template <typename T>
using arg = typename Rcpp::traits::input_parameter<T>::type;
using vec_arg = arg<const arma::vec&>;
using mat_arg = arg<const arma::mat&>;

// A new double vector of R's. An allocation failure is R's error, carried
// past the C++ frames as an exception so that the argument views and the
// random-number scope are released before R unwinds.
static SEXP allocate_doubles(R_xlen_t length) {
  return Rcpp::unwindProtect([&] { return Rf_allocVector(REALSXP, length); });
}

extern "C" SEXP _vornakelto_deviance_simplex(SEXP ySEXP, SEXP muSEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  vec_arg y(ySEXP);
  vec_arg mu(muSEXP);
  result = Rcpp::wrap(deviance_simplex(y, mu));
  return result;
  VORNAKELTO_END
}

extern "C" SEXP _vornakelto_u1_vec(SEXP ySEXP, SEXP muSEXP, SEXP devSEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  vec_arg y(ySEXP);
  vec_arg mu(muSEXP);
  vec_arg dev(devSEXP);
  result = Rcpp::wrap(u1_vec(y, mu, dev));
  return result;
  VORNAKELTO_END
}

extern "C" SEXP _vornakelto_build_delta(SEXP XSEXP, SEXP ZSEXP, SEXP w_x1SEXP,
                                        SEXP w_x2SEXP, SEXP w_z1SEXP, SEXP w_x3SEXP,
                                        SEXP w_z2SEXP, SEXP w_x4SEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  mat_arg X(XSEXP);
  mat_arg Z(ZSEXP);
  vec_arg w_x1(w_x1SEXP);
  vec_arg w_x2(w_x2SEXP);
  vec_arg w_z1(w_z1SEXP);
  vec_arg w_x3(w_x3SEXP);
  vec_arg w_z2(w_z2SEXP);
  vec_arg w_x4(w_x4SEXP);
  // The result is written once, straight into R's matrix. Its size is
  // checked before R allocates it; the dim attribute is set as Rcpp's wrap()
  // of an Armadillo matrix sets it.
  const arma::SizeMat size = delta_size(X, Z);
  result = allocate_doubles(R_xlen_t(size.n_rows) * R_xlen_t(size.n_cols));
  arma::mat delta(REAL(result), size.n_rows, size.n_cols, false, true);
  build_delta(delta, X, Z, w_x1, w_x2, w_z1, w_x3, w_z2, w_x4);
  result.attr("dim") = Rcpp::Dimension(size.n_rows, size.n_cols);
  return result;
  VORNAKELTO_END
}

extern "C" SEXP _vornakelto_compute_kvec(SEXP deltaSEXP, SEXP SSEXP, SEXP BSEXP,
                                         SEXP ASEXP, SEXP gSEXP, SEXP XSEXP,
                                         SEXP ZSEXP, SEXP w_xx1SEXP, SEXP w_xz1SEXP,
                                         SEXP w_xz2SEXP, SEXP w_xx2SEXP,
                                         SEXP w_xz3SEXP, SEXP w_zzSEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  mat_arg delta(deltaSEXP);
  mat_arg S(SSEXP);
  mat_arg B(BSEXP);
  mat_arg A(ASEXP);
  vec_arg g(gSEXP);
  mat_arg X(XSEXP);
  mat_arg Z(ZSEXP);
  vec_arg w_xx1(w_xx1SEXP);
  vec_arg w_xz1(w_xz1SEXP);
  vec_arg w_xz2(w_xz2SEXP);
  vec_arg w_xx2(w_xx2SEXP);
  vec_arg w_xz3(w_xz3SEXP);
  vec_arg w_zz(w_zzSEXP);
  result = Rcpp::wrap(
      compute_kvec(delta, S, B, A, g, X, Z, w_xx1, w_xz1, w_xz2, w_xx2, w_xz3, w_zz));
  return result;
  VORNAKELTO_END
}

extern "C" SEXP _vornakelto_rinvgauss_cpp(SEXP nSEXP, SEXP muSEXP, SEXP lambdaSEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  // Scalars are converted last argument first.
  const double lambda = Rcpp::as<double>(lambdaSEXP);
  const double mu = Rcpp::as<double>(muSEXP);
  const int n = Rcpp::as<int>(nSEXP);
  result = Rcpp::wrap(rinvgauss_cpp(n, mu, lambda));
  return result;
  VORNAKELTO_END
}

extern "C" SEXP _vornakelto_rsimplex_cpp(SEXP muSEXP, SEXP sigma2SEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  vec_arg mu(muSEXP);
  vec_arg sigma2(sigma2SEXP);
  result = Rcpp::wrap(rsimplex_cpp(mu, sigma2));
  return result;
  VORNAKELTO_END
}

extern "C" SEXP _vornakelto_loglik_simplex_cpp(SEXP thetaSEXP, SEXP ySEXP,
                                               SEXP XSEXP, SEXP ZSEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  vec_arg theta(thetaSEXP);
  vec_arg y(ySEXP);
  mat_arg X(XSEXP);
  mat_arg Z(ZSEXP);
  result = Rcpp::wrap(loglik_simplex_cpp(theta, y, X, Z));
  return result;
  VORNAKELTO_END
}

extern "C" SEXP _vornakelto_score_simplex_cpp(SEXP thetaSEXP, SEXP ySEXP,
                                              SEXP XSEXP, SEXP ZSEXP) {
  VORNAKELTO_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  vec_arg theta(thetaSEXP);
  vec_arg y(ySEXP);
  mat_arg X(XSEXP);
  mat_arg Z(ZSEXP);
  result = Rcpp::wrap(score_simplex_cpp(theta, y, X, Z));
  return result;
  VORNAKELTO_END
}

static const R_CallMethodDef call_routines[] = {
    {"_vornakelto_deviance_simplex", (DL_FUNC)&_vornakelto_deviance_simplex, 2},
    {"_vornakelto_u1_vec", (DL_FUNC)&_vornakelto_u1_vec, 3},
    {"_vornakelto_build_delta", (DL_FUNC)&_vornakelto_build_delta, 8},
    {"_vornakelto_compute_kvec", (DL_FUNC)&_vornakelto_compute_kvec, 13},
    {"_vornakelto_rinvgauss_cpp", (DL_FUNC)&_vornakelto_rinvgauss_cpp, 3},
    {"_vornakelto_rsimplex_cpp", (DL_FUNC)&_vornakelto_rsimplex_cpp, 2},
    {"_vornakelto_loglik_simplex_cpp", (DL_FUNC)&_vornakelto_loglik_simplex_cpp, 4},
    {"_vornakelto_score_simplex_cpp", (DL_FUNC)&_vornakelto_score_simplex_cpp, 4},
    {NULL, NULL, 0}};

extern "C" void R_init_vornakelto(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
