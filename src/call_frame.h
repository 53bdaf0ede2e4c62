// The frame around every registered routine. It is Rcpp's own exception
// translation (BEGIN_RCPP / END_RCPP and exception_to_condition_template) with
// one change, in invoking_call(): the call that an error is attributed to.
//
// Rcpp's get_last_call() evaluates sys.calls() straight in the global
// environment. R then finds no function frame to report from and returns
// NULL, so every error's call would be NULL. Evaluating sys.calls() through
// Rcpp's evaluation wrapper, tryCatch(evalq(sys.calls(), .GlobalEnv), ...),
// gives the active calls; the wrapper's own call marks where the caller's
// calls end.
#ifndef VORNAKELTO_CALL_FRAME_H
#define VORNAKELTO_CALL_FRAME_H

#include <RcppArmadillo.h>

#include <string>
#include <typeinfo>

namespace vornakelto {

// The call of the R function that invoked .Call, or NULL when .Call was
// invoked from the top level.
inline SEXP invoking_call() {
  SEXP identity = Rf_findFun(Rf_install("identity"), R_BaseEnv);
  Rcpp::Shield<SEXP> sys_calls(Rf_lang1(Rf_install("sys.calls")));
  Rcpp::Shield<SEXP> evalq_call(Rf_lang3(Rf_install("evalq"), sys_calls, R_GlobalEnv));
  Rcpp::Shield<SEXP> eval_wrapper(
      Rf_lang4(Rf_install("tryCatch"), evalq_call, identity, identity));
  SET_TAG(CDDR(eval_wrapper), Rf_install("error"));
  SET_TAG(CDR(CDDR(eval_wrapper)), Rf_install("interrupt"));
  Rcpp::Shield<SEXP> calls(Rcpp::Rcpp_fast_eval(eval_wrapper, R_GlobalEnv));

  SEXP prev = calls, cur = calls;
  while (CDR(cur) != R_NilValue) {
    if (Rcpp::internal::is_Rcpp_eval_call(CAR(cur))) break;
    prev = cur;
    cur = CDR(cur);
  }
  // Stopping at the first entry means no R function called .Call; the
  // wrapper's own call would be a misleading attribution.
  if (cur == calls && Rcpp::internal::is_Rcpp_eval_call(CAR(cur))) return R_NilValue;
  return CAR(prev);
}

template <typename Exception>
inline SEXP exception_to_condition(const Exception& ex, bool include_call) {
  const std::string ex_class = demangle(typeid(ex).name());
  const std::string ex_msg = ex.what();

  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue;
  SEXP cppstack = R_NilValue;
  if (include_call) {
    call = shelter(invoking_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(ex_class));
  SEXP condition = shelter(make_condition(ex_msg, call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

inline SEXP rcpp_exception_to_condition(const Rcpp::exception& ex) {
  ex.copy_stack_trace_to_r();
  return exception_to_condition(ex, ex.include_call());
}

// The check for a user interrupt in long loops. Rcpp::checkUserInterrupt()
// runs R's check inside R_ToplevelExec(), where the error of a time limit
// (setTimeLimit()) cannot reach the caller's handlers and comes out as an
// interrupt. Under unwind protection both leave as R raised them: an
// interrupt as an interrupt, a time limit as an ordinary error. The jump
// becomes an Rcpp::LongjumpException, which releases the C++ objects on its
// way to the frame; the frame resumes the jump.
inline SEXP check_user_interrupt_unprotected(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

inline void check_user_interrupt() {
  Rcpp::unwindProtect(check_user_interrupt_unprotected, nullptr);
}

}  // namespace vornakelto

// Same clauses and order as Rcpp's BEGIN_RCPP / END_RCPP. Objects declared
// between the two macros (argument views, the random-number scope, the
// result) are released before a handler runs, so R's generator state is
// stored back before any error is raised. stop is looked up in base, never
// in the user's global environment.
#define VORNAKELTO_BEGIN                                                     \
  int frame_outcome = 0;                                                     \
  int n_protected = 0;                                                       \
  SEXP frame_condition = R_NilValue;                                         \
  static SEXP stop_sym = Rf_install("stop");                                 \
  try {

#define VORNAKELTO_END                                                       \
  }                                                                          \
  catch (Rcpp::internal::InterruptedException&) {                           \
    frame_outcome = 1;                                                       \
  }                                                                          \
  catch (Rcpp::LongjumpException & ex) {                                     \
    frame_outcome = 3;                                                       \
    frame_condition = ex.token;                                              \
  }                                                                          \
  catch (Rcpp::exception & ex) {                                             \
    frame_outcome = 2;                                                       \
    frame_condition = PROTECT(vornakelto::rcpp_exception_to_condition(ex));  \
    ++n_protected;                                                           \
  }                                                                          \
  catch (std::exception & ex) {                                              \
    frame_outcome = 2;                                                       \
    frame_condition = PROTECT(vornakelto::exception_to_condition(ex, true)); \
    ++n_protected;                                                           \
  }                                                                          \
  catch (...) {                                                              \
    frame_outcome = 2;                                                       \
    frame_condition =                                                        \
        PROTECT(string_to_try_error("c++ exception (unknown reason)"));      \
    ++n_protected;                                                           \
  }                                                                          \
  if (frame_outcome == 1) {                                                  \
    Rf_onintr();                                                             \
  }                                                                          \
  if (frame_outcome == 2) {                                                  \
    SEXP stop_call = PROTECT(Rf_lang2(stop_sym, frame_condition));           \
    ++n_protected;                                                           \
    Rf_eval(stop_call, R_BaseEnv);                                           \
  }                                                                          \
  if (frame_outcome == 3) {                                                  \
    Rcpp::internal::resumeJump(frame_condition);                             \
  }                                                                          \
  UNPROTECT(n_protected);                                                    \
  return R_NilValue;

#endif
