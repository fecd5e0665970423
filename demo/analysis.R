# A complete competing-risks analysis of survival::mgus2.
#   demo("analysis", package = "ketumo")
#   Rscript demo/analysis.R LIBRARY_DIR BUILD_DIR     (make demo)
# Event of interest: progression to a plasma-cell malignancy (PCM); death
# before progression is the competing event.  The path: the nonparametric
# cumulative incidence by sex with Gray's test, the Fine-Gray fit, tests of
# its terms, the check of proportional subdistribution hazards, the tidy
# table, and the predicted incidence.  Writes three plots into BUILD_DIR
# (the session's temporary folder when run as a demo):
#   analysis-cif.png   Aalen-Johansen incidence of PCM and of death by sex
#   analysis-zph.png   scaled Schoenfeld-type residuals against time
#   analysis-pred.png  predicted incidence of PCM for four patients
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L) .libPaths(c(normalizePath(args[[1L]]), .libPaths()))
out <- if (length(args) >= 2L) args[[2L]] else tempdir()
suppressPackageStartupMessages(library(ketumo))
rule <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n", strrep("=", 72), "\n", sep = "")
png_to <- function(name, width = 900, height = 650) {
    file <- file.path(out, name)
    grDevices::png(file, width = width, height = height, res = 110)
    file
}

d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)       # months
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)          # 1 PCM, 2 death, 0 censored
d <- d[!is.na(d$mspike), ]     # 11 subjects without an M-spike size, so that nested fits share subjects
d$mspike_high <- factor(d$mspike >= 1.5, c(FALSE, TRUE), c("low", "high"))

rule("1. Nonparametric cumulative incidence by sex, with Gray's test")
ci <- cif(Surv(etime, status) ~ sex, data = d)
print(ci)
print(summary(ci, times = c(60, 120, 240)))
f1 <- png_to("analysis-cif.png")
plot(ci, xlab = "Months from diagnosis of MGUS", ylab = "Cumulative incidence")
invisible(grDevices::dev.off())

rule("2. The Fine-Gray model of progression")
fit <- fgweight(Surv(etime, status) ~ age + sex + mspike_high, data = d)
summary(fit)

rule("3. Tests of terms (Wald, robust variance)")
print(anova(fit))
smaller <- update(fit, . ~ . - mspike_high)
print(anova(smaller, fit))

rule("4. Proportional subdistribution hazards")
ph <- zph(fit, transform = "km")
print(ph)
f2 <- png_to("analysis-zph.png", width = 1200, height = 450)
graphics::par(mfrow = c(1, 3))
plot(ph)
invisible(grDevices::dev.off())

rule("5. The tidy table")
if (requireNamespace("broom", quietly = TRUE)) {
    print(broom::tidy(fit, exponentiate = TRUE, conf.int = TRUE))
    print(broom::glance(fit))
} else cat("(broom is not installed)\n")

rule("6. Predicted cumulative incidence of PCM")
patients <- data.frame(age = c(60, 60, 80, 80), sex = c("F", "M", "F", "M"),
                       mspike_high = factor(c("low", "high", "low", "high"), c("low", "high")))
rownames(patients) <- c("F 60 low", "M 60 high", "F 80 low", "M 80 high")
print(predict(fit, patients, times = c(60, 120, 240)))
f3 <- png_to("analysis-pred.png")
plot(fit, patients, xlab = "Months from diagnosis of MGUS",
     ylab = "Cumulative incidence of PCM", main = "mgus2: Fine-Gray model",
     legend = rownames(patients))
invisible(grDevices::dev.off())
cat("\nwrote", f1, f2, f3, sep = "\n  ")
