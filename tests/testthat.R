library(testthat)
library(vornakelto)

test_check("vornakelto")
