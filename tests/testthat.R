library(testthat)
library(Quenmire)
test_check("Quenmire")
