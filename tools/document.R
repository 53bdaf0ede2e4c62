# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
# Sourcing the R files is enough for the documentation; nothing is compiled.
roxygen2::roxygenise(load_code = "source")
