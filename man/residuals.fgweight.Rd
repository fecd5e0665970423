\name{residuals.fgweight}
\alias{residuals.fgweight}
\title{Residuals of a Fine-Gray Fit}
\description{
  Score, Schoenfeld, scaled Schoenfeld, dfbeta and dfbetas residuals of
  a fit of \code{\link{fgweight}}, as \code{survival::residuals.coxph}
  gives them for a Cox model.
}
\usage{
\method{residuals}{fgweight}(object,
          type = c("score", "schoenfeld", "scaledsch", "dfbeta", "dfbetas"),
          collapse, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{fgweight}}.}
  \item{type}{the kind of residual; see Details.}
  \item{collapse}{for the per-subject types (\code{"score"},
    \code{"dfbeta"}, \code{"dfbetas"}): a vector with one value for each
    row of the fit (the rows of the data that the fit used, and those
    \code{na.exclude} kept out), whose rows are summed within each value;
    \code{FALSE} for one row per subject.  By default the rows are summed
    within the fit's clusters when it has them, else, for several rows per
    subject (\code{id} of \code{\link{fgweight}}), within each subject
    (named by its \code{id}), else one row per subject.  With several rows
    per subject, \code{collapse = FALSE} gives each row's part of its
    subject's influence.}
  \item{\dots}{not used.}
}
\details{
  \describe{
    \item{\code{"dfbeta"}}{each subject's influence on the coefficients,
      the rows whose cross product is the fit's robust variance
      (\code{vcov}): with the term for the estimated censoring
      distribution when the fit includes it (\code{cens.correction =
      TRUE}), and carrying the subject's case weight.  For a clustered
      fit, by default, the sums within clusters, whose cross product is
      the clustered variance.}
    \item{\code{"dfbetas"}}{dfbeta divided by the robust standard errors
      of the fit.}
    \item{\code{"score"}}{dfbeta times the information matrix
      \eqn{I}{I} of the estimating equation, so that dfbeta is the score
      residual times \eqn{I^{-1}}{I^-1}; without the censoring correction
      it is the subject's term of the Fine-Gray score with its
      compensator (\code{residuals.coxph(type = "score", weighted =
      TRUE)} of the weighted counting-process fit).}
    \item{\code{"schoenfeld"}}{for each event of interest, in time order
      and named by its time, \eqn{z_i - \bar z(t_i)}{z_i - zbar(t_i)},
      \eqn{\bar z}{zbar} the weighted mean of the covariates over the
      subdistribution risk set at the fitted coefficients (subjects under
      observation with their case weights, and those with an earlier
      competing event with their censoring-weight ratio).  Unweighted by
      the event's case weight, as \code{residuals.coxph} gives them.}
    \item{\code{"scaledsch"}}{\eqn{\hat\beta + D\, r_i I^{-1}}{beta + D r_i I^-1},
      \eqn{r_i}{r_i} the Schoenfeld residual and \eqn{D} the number of
      events (with frequency weights, of the events the rows stand for):
      the scaling of \code{residuals.coxph}, with the
      model-based variance \eqn{I^{-1}}{I^-1}, not the robust one.}
  }
  The Schoenfeld residuals are formed from the weighted risk-set sums of
  the scalable engine at the fit's coefficients.  For a fit of the
  reference engine they are evaluated in double precision at its
  coefficients on the data as it saw them (times and covariates rounded
  to single precision); for a Cox-model censoring distribution the
  censoring coefficients are fitted again in double precision.
  The per-subject types need the variance (\code{variance = TRUE}); the
  Schoenfeld residuals do not.
}
\value{
  A matrix with a column for each coefficient.  The per-subject types
  have a row for each row of the fit, in the order of the data, \code{NA}
  for the rows that \code{na.exclude} kept out (a row for each group when
  collapsed); the Schoenfeld types a row for each event of interest,
  named by its time as \code{residuals.coxph} names them, with the
  attribute \code{"subject"}: the row name of each event's subject (the
  name of its row in the per-subject residuals and in the data), which
  tells apart the events at one time.
}
\seealso{\code{\link{fgweight}}, \code{\link{zph}}, \code{survival::residuals.coxph}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
head(residuals(fit, "dfbeta"))
all.equal(crossprod(residuals(fit, "dfbeta")), vcov(fit))
sch <- residuals(fit, "scaledsch")
plot(as.numeric(rownames(sch)), sch[, "age"], xlab = "Months", ylab = "Beta(t) for age")
# the subjects of the first events, tied at 2 months among them
d[head(attr(sch, "subject")), c("etime", "status", "age", "sex")]
}
\keyword{survival}
