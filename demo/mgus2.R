args <- commandArgs(TRUE)
cat("demo to come\n")
