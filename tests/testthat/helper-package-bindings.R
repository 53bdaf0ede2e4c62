# Evaluates `code` with functions of the package replaced (a named list of
# replacements), and puts the originals back afterwards; what
# local_mocked_bindings() does in testthat 3.1.7 and later.
with_package_bindings <- function(bindings, code) {
  ns <- asNamespace("vornakelto")
  old <- mget(names(bindings), envir = ns)
  on.exit(for (nm in names(old)) utils::assignInNamespace(nm, old[[nm]], ns = "vornakelto"))
  for (nm in names(bindings)) utils::assignInNamespace(nm, bindings[[nm]], ns = "vornakelto")
  code
}
