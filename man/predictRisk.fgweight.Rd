\name{predictRisk.fgweight}
\alias{predictRisk.fgweight}
\title{Predicted Risks of a Fine-Gray Fit for riskRegression}
\description{
  The method of \pkg{riskRegression}'s \code{predictRisk} generic for a
  \code{\link{fgweight}} fit: the predicted cumulative incidence of the
  fit's cause, so that \code{Score} and the other functions of
  \pkg{riskRegression} can assess the fit and compare it with other
  models.
}
\usage{
\method{predictRisk}{fgweight}(object, newdata, times, cause, \dots)
}
\arguments{
  \item{object}{a fit returned by \code{\link{fgweight}}.}
  \item{newdata}{a data frame of covariate values.}
  \item{times}{the times at which the risks are predicted.}
  \item{cause}{the cause whose risk is predicted; it must be the fit's
    \code{cause} (it may be given as text, as \code{Score} gives it).  If
    missing, the fit's cause.}
  \item{\dots}{ignored.}
}
\details{
  Row \eqn{i} holds \eqn{F(t \mid x_i) = 1 - \exp(-\Lambda_0(t)
  \exp(x_i'\beta))} at each of \code{times}, the incidence that
  \code{\link[=predict.fgweight]{predict}} gives (without its standard
  errors): \eqn{\Lambda_0} is the fit's baseline cumulative
  subdistribution hazard, a step function that is 0 before the first
  event time.  A Fine-Gray fit models the incidence of its cause alone;
  to assess the risk of a competing cause, fit a model for that cause.

  The method is registered when \pkg{riskRegression} is loaded, so
  ketumo does not depend on it.
}
\value{
  A matrix with a row for each row of \code{newdata} and a column for
  each of \code{times}.
}
\seealso{\code{\link{predict.fgweight}}, \code{\link{tidy.fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
if (requireNamespace("riskRegression", quietly = TRUE)) {
    print(riskRegression::predictRisk(fit, d[1:3, ], times = c(60, 120, 240), cause = 1))
    if (requireNamespace("prodlim", quietly = TRUE)) {
        # Brier score and time-dependent AUC, against the null model
        # (Score() reads the response of its formula as a call of Hist(),
        # and finds Hist() and Surv() on the search path)
        library(prodlim)
        library(survival)
        sc <- riskRegression::Score(list(fgweight = fit),
                                    formula = Hist(etime, status) ~ 1, data = d,
                                    times = c(60, 120, 240), cause = 1,
                                    metrics = c("brier", "auc"))
        print(sc$Brier$score)
    }
}
}
\keyword{survival}
