\name{summary.fgweight}
\alias{summary.fgweight}
\alias{print.summary.fgweight}
\alias{print.fgweight}
\alias{coef.fgweight}
\alias{vcov.fgweight}
\alias{confint.fgweight}
\alias{nobs.fgweight}
\title{Methods for Fine-Gray Fits}
\description{
  Print and summarise a fit of \code{\link{fgweight}}, and extract its
  coefficients, variance matrix, confidence intervals and number of
  subjects.
}
\usage{
\method{print}{fgweight}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{fgweight}(object, conf.int = 0.95, ...)
\method{print}{summary.fgweight}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{fgweight}(object, ...)
\method{vcov}{fgweight}(object, ...)
\method{confint}{fgweight}(object, parm, level = 0.95, ...)
\method{nobs}{fgweight}(object, ...)
}
\arguments{
  \item{x, object}{a fit returned by \code{\link{fgweight}} (or its summary).}
  \item{digits}{significant digits to print.}
  \item{conf.int, level}{the confidence level.}
  \item{parm}{coefficients (names or numbers); all by default.}
  \item{\dots}{passed to \code{\link{printCoefmat}} by the print methods;
    ignored by the others.}
}
\details{
  The summary table has, for each coefficient, the estimate, its
  exponential (the subdistribution hazard ratio), the robust standard
  error, the Wald statistic z, its two-sided p-value, and the confidence
  interval of the hazard ratio.  The summary also says which variance the
  standard errors come from: the robust sandwich variance, or with
  clusters the clustered robust variance and the number of clusters, with
  or without the correction for the estimated censoring distribution (and
  with delayed entry for the estimated entry distribution, which the
  baseline hazard's standard errors take in through the coefficients
  only), or none; a line under the counts gives the range and
  sum of the case weights (with frequency weights, the counts are those
  of the subjects the rows stand for, and the line gives the range of the
  weights) and, with delayed entry, how many subjects enter
  after time 0 and how many after the earliest exit time; and,
  like \code{print}, which engine fitted the model (see the \code{engine}
  argument of \code{\link{fgweight}}) and how it was chosen, and how many
  rows were dropped for missing values.  For a Cox model of the censoring
  times, when the engine gives its variance, the summary also prints
  under the heading \dQuote{Censoring model} the coefficients of the
  censoring covariates with their standard errors (the inverse of the
  censoring model's information), Wald statistics and p-values.

  \code{vcov} is the crossproduct of the influence terms on the
  coefficients (of their sums within clusters, for a clustered fit), whose
  unclustered diagonal agrees with the library's own variances
  (\code{fit$beta_var}).  \code{confint} gives Wald intervals for the
  coefficients; \code{nobs} the number of subjects in the fit.
}
\value{
  \code{summary} returns an object of class \code{"summary.fgweight"} with
  \code{coefficients} (the table), \code{conf.int}, \code{counts},
  \code{censoring}, \code{variance}, \code{converged}, \code{engine},
  \code{engine_label}, \code{dropped} (the number of rows removed for
  missing values), \code{censoring_model} (its label) and
  \code{censoring_coefficients} (the censoring model's table, or
  \code{NULL}).  \code{coef},
  \code{vcov} and \code{confint} return a vector or matrix, \code{nobs}
  an integer; the print methods return their argument invisibly.
}
\seealso{\code{\link{fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d[1:400, ])
fit
summary(fit, conf.int = 0.9)
coef(fit)
vcov(fit)
confint(fit)
nobs(fit)
}
\keyword{survival}
