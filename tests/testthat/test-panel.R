# The panel of fits in helper-panel.R, refitted and compared with the numbers
# kept in fixtures/panel.rds (see tools/save-panel.R for how they were made):
# coefficients, covariances, log-likelihoods, random effects, smoothing
# parameters and fitted values must all stay as they were, to 1e-10.

panel_saved <- readRDS(test_path("fixtures", "panel.rds"))

test_that("the panel and its saved numbers name the same fits", {
  expect_setequal(names(panel_cases()), names(panel_saved))
})

for (panel_name in names(panel_saved)) {
  test_that(paste("panel fit", panel_name, "gives its saved numbers"), {
    case <- panel_cases()[[panel_name]]
    for (p in case$needs) skip_if_not_installed(p)
    saved <- panel_saved[[panel_name]]
    new <- panel_numbers(suppressWarnings(case$fit()), case$remote)
    expect_setequal(names(new), names(saved))
    for (quantity in names(saved))
      expect_equal(new[[quantity]], saved[[quantity]], tolerance = 1e-10,
                   label = paste(panel_name, quantity))
  })
}
