# Writes tests/testthat/fixtures/panel.rds: the numbers of the panel of fits
# in tests/testthat/helper-panel.R, as the installed vornakelto gives them.
# Run from the top of the sources, with the library holding the code whose
# numbers are the reference, for example
#   R_LIBS=/tmp/vk-panelbase/lib Rscript tools/save-panel.R
# Cases whose packages are missing are left out with a message.
suppressPackageStartupMessages(library(vornakelto))
source(file.path("tests", "testthat", "helper-panel.R"))
cases <- panel_cases()
usable <- vapply(cases, function(case)
  all(vapply(case$needs, requireNamespace, TRUE, quietly = TRUE)), TRUE)
if (!all(usable)) message("left out (packages missing): ", paste(names(cases)[!usable], collapse = ", "))
fits <- panel_fits(names(cases)[usable])
numbers <- Map(panel_numbers, fits, lapply(cases[usable], `[[`, "remote"))
attr(numbers, "made_by") <- sprintf("vornakelto %s from %s", utils::packageVersion("vornakelto"),
                                    dirname(find.package("vornakelto")))
out <- file.path("tests", "testthat", "fixtures", "panel.rds")
saveRDS(numbers, out, compress = "xz")
message(sprintf("%d fits written to %s (%.0f KB)", length(numbers), out, file.size(out) / 1024))
