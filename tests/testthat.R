library(testthat)
# R CMD check allows a test at most two cores; the OpenMP runtime reads this
# when the package's library is loaded.
Sys.setenv(OMP_NUM_THREADS = "2")
library(Quenmire)
test_check("Quenmire")
