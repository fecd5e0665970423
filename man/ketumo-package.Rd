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
  model.  The user-facing function is \code{\link{fgweight}}; predicted
  cumulative incidence curves come from \code{\link{predict.fgweight}} and
  \code{\link{plot.fgweight}}.
}
\seealso{\code{\link{fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
coef(fgweight(Surv(etime, status) ~ age + sex, data = d[1:300, ]))
}
\keyword{package}
