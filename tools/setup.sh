#!/usr/bin/env bash
# Installs what building, checking and using vornakelto needs, as root on a
# Debian machine. Debian's packaged R libraries come first; CRAN is the
# fallback for whatever apt cannot provide. A second run only checks.
set -euo pipefail

debian_packages=(
  r-base-dev
  r-cran-rcpp
  r-cran-rcpparmadillo
  r-cran-testthat
  r-cran-roxygen2
  r-cran-formula
  r-cran-statmod
  r-cran-sandwich
  r-cran-lmtest
  r-cran-generics
  r-cran-broom
  r-cran-emmeans
  r-cran-knitr
  r-cran-markdown
  r-cran-nlme
  r-cran-lme4
  r-cran-glmmtmb
  r-cran-broom.mixed
  r-cran-dbi
  r-cran-rsqlite
  r-cran-mgcv
  r-cran-future
  r-cran-future.apply
  r-cran-future.batchtools
  r-cran-batchtools
  r-cran-progressr
  r-cran-insight
  r-cran-flexmix
  r-cran-numderiv
  r-cran-estimability
  qpdf
)
# betareg and gamlss (peers used in comparisons and the vignette) have no
# Debian package here, so CRAN provides them; agridat ships the real clustered
# proportions of the inflated mixed-model vignette.
r_packages=(Rcpp RcppArmadillo testthat roxygen2 Formula statmod sandwich lmtest
            generics broom emmeans knitr markdown betareg gamlss.dist gamlss
            nlme lme4 glmmTMB broom.mixed DBI RSQLite mgcv future future.apply
            progressr insight flexmix agridat numDeriv estimability)

missing=()
for pkg in "${debian_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  # Install one at a time so that a package Debian lacks does not stop the rest.
  for pkg in "${missing[@]}"; do
    apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null \
      || echo "setup: apt could not install $pkg; CRAN will be tried"
  done
fi

Rscript - "${r_packages[@]}" <<'RS'
wanted <- commandArgs(trailingOnly = TRUE)
absent <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(absent)) {
  message("setup: installing from CRAN: ", paste(absent, collapse = ", "))
  # The repositories this machine's R is configured with.
  install.packages(absent)
  still <- absent[!vapply(absent, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
RS
echo "setup: ready"
