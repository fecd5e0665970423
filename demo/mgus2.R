# Fine-Gray fits of survival::mgus2 with the four censoring models.
#   demo("mgus2", package = "ketumo")
#   Rscript demo/mgus2.R LIBRARY_DIR BUILD_DIR     (make demo)
# Event of interest: progression to a plasma-cell malignancy (PCM); death
# before progression is the competing event.  Writes cif.png, the
# predicted cumulative incidence of PCM for four covariate profiles, into
# BUILD_DIR, or into the session's temporary folder when run as a demo.
# From the command line the package is loaded from LIBRARY_DIR.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L) .libPaths(c(normalizePath(args[[1L]]), .libPaths()))
out <- if (length(args) >= 2L) args[[2L]] else tempdir()
suppressPackageStartupMessages(library(ketumo))

d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)       # months
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)          # 1 PCM, 2 death, 0 censored

timed <- function(label, expr) {
    t0 <- proc.time()[["elapsed"]]
    value <- expr
    cat(sprintf("[%s: %.1f s]\n", label, proc.time()[["elapsed"]] - t0))
    value
}
rule <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n", strrep("=", 72), "\n", sep = "")

rule("1. Kaplan-Meier censoring weights (n = 1384)")
km <- timed("fit with the censoring correction",
            fgweight(Surv(etime, status) ~ age + sex, data = d))
km_plain <- timed("fit without the correction",
                  fgweight(Surv(etime, status) ~ age + sex, data = d, cens.correction = FALSE))
summary(km)
cat("\nRobust standard errors, with and without the correction for the estimated censoring distribution:\n")
print(cbind(coef = coef(km), `se corrected` = km$se, `se uncorrected` = km_plain$se))
cat("\nBaseline cumulative subdistribution hazard (covariates zero) at the first event times:\n")
print(head(km$basehaz, 8), row.names = FALSE)

rule("2. Stratified Kaplan-Meier weights: a censoring distribution for each sex")
kms <- timed("fit", fgweight(Surv(etime, status) ~ age + sex, data = d,
                             censoring = ~ strata(sex)))
print(kms)

# Drop-out may depend on how ill a patient is: haemoglobin and creatinine.
dc <- d[complete.cases(d[, c("hgb", "creat")]), ]
cat(sprintf("\n(%d of %d subjects have haemoglobin and creatinine; the Cox-weighted fits use them)\n",
            nrow(dc), nrow(d)))

rule("3. Cox-model weights: censoring times on age, haemoglobin and creatinine")
cox <- timed("fit", fgweight(Surv(etime, status) ~ age + sex, data = dc,
                             censoring = ~ age + hgb + creat))
print(cox)

rule("4. Stratified Cox-model weights: the same with a baseline for each sex")
coxs <- timed("fit", fgweight(Surv(etime, status) ~ age + sex, data = dc,
                              censoring = ~ age + hgb + creat + strata(sex)))
print(coxs)

rule("The four censoring models side by side")
tab <- sapply(list(`KM` = km, `KM strata` = kms, `Cox` = cox, `Cox strata` = coxs),
              function(f) c(coef(f), se = f$se))
print(round(tab, 5))

rule("Predicted cumulative incidence of PCM (Kaplan-Meier weights)")
profiles <- data.frame(age = c(60, 60, 80, 80), sex = c("F", "M", "F", "M"))
rownames(profiles) <- c("F 60", "M 60", "F 80", "M 80")
print(predict(km, profiles, times = c(60, 120, 240, 360)))

png_file <- file.path(out, "cif.png")
grDevices::png(png_file, width = 900, height = 650, res = 110)
plot(km, profiles, col = c("firebrick", "navy", "orange", "steelblue"), lty = c(1, 1, 2, 2),
     xlab = "Months from diagnosis of MGUS", ylab = "Cumulative incidence of PCM",
     main = "mgus2: Fine-Gray model, Kaplan-Meier censoring weights",
     legend = rownames(profiles))
invisible(grDevices::dev.off())
cat("\nwrote", png_file, "\n")
