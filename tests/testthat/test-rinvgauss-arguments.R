# rinvgauss() takes statmod's arguments as well as (n, mean, shape): calls
# written for statmod, with defaults or `dispersion =`, must work after
# library(vornakelto) masks statmod's function, and (n, mean, shape) calls
# must draw what they always drew.

test_that("statmod's argument forms draw IG(mean, 1 / dispersion) from the same stream", {
  cases <- list(
    list(label = "defaults", call = quote(rinvgauss(6)), mean = 1, shape = 1),
    list(label = "mean only", call = quote(rinvgauss(6, 2.5)), mean = 2.5, shape = 1),
    list(label = "dispersion", call = quote(rinvgauss(6, mean = 2, dispersion = 0.25)),
         mean = 2, shape = 4),
    list(label = "positional shape", call = quote(rinvgauss(6, 0.7, 3)), mean = 0.7, shape = 3),
    list(label = "named shape", call = quote(rinvgauss(6, shape = 3, mean = 0.7)),
         mean = 0.7, shape = 3))
  for (case in cases) {
    set.seed(99)
    got <- eval(case$call)
    set.seed(99)
    expect_identical(got, as.vector(ref_rinvgauss(6, case$mean, case$shape)),
                     label = case$label)
  }
  set.seed(5)
  vector_disp <- rinvgauss(3, mean = c(1, 2, 3), dispersion = c(0.5, 1, 2))
  set.seed(5)
  expect_identical(vector_disp, rinvgauss(3, mean = c(1, 2, 3), shape = c(2, 1, 0.5)))
  expect_error(rinvgauss(3, 1, shape = 2, dispersion = 0.5), "either 'shape' or 'dispersion'")
  expect_error(rinvgauss(3, 1, dispersion = "a"), "'dispersion' must be numeric")
})

test_that("draws follow statmod's inverse Gaussian law", {
  skip_if_not_installed("statmod")
  set.seed(8)
  x <- rinvgauss(4000, mean = 1.5, dispersion = 0.8)
  expect_gt(suppressWarnings(ks.test(x, statmod::pinvgauss, mean = 1.5,
                                     dispersion = 0.8))$p.value, 1e-3)
})
