\name{ketumo-package}
\alias{ketumo-package}
\alias{ketumo}
\docType{package}
\title{Fine-Gray Regression with Kaplan-Meier and Cox-Model Censoring Weights}
\description{
  Fits the Fine-Gray proportional subdistribution-hazards model for
  competing risks by inverse-probability-of-censoring weighting.  The
  censoring distribution is estimated by Kaplan-Meier, stratified
  Kaplan-Meier, a Cox model of the censoring times or a stratified Cox
  model; case weights, clustered subjects and delayed entry are taken.
  The functions of an analysis:
  \itemize{
    \item \code{\link{cif}}: the nonparametric (Aalen-Johansen) cumulative
      incidence of each cause by group, with Gray's test;
    \item \code{\link{fgweight}}: the Fine-Gray fit, with
      \code{\link{summary.fgweight}}, \code{\link{anova.fgweight}} (Wald
      tests of terms) and \code{\link{residuals.fgweight}};
    \item \code{\link{zph}}: the test of proportional subdistribution
      hazards and its plot;
    \item \code{\link{predict.fgweight}} and \code{\link{plot.fgweight}}:
      predicted cumulative incidence with confidence limits;
    \item \code{\link{tidy.fgweight}} (with \code{glance}, \code{augment})
      and \code{\link{predictRisk.fgweight}}: methods for broom and
      riskRegression, registered when those packages are loaded.
  }
}
\seealso{\code{\link{fgweight}}, \code{\link{cif}}, \code{\link{zph}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
coef(fgweight(Surv(etime, status) ~ age + sex, data = d[1:300, ]))
}
\keyword{package}
