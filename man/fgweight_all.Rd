\name{fgweight_all}
\alias{fgweight_all}
\alias{print.fgweight_all}
\alias{summary.fgweight_all}
\alias{print.summary.fgweight_all}
\alias{coef.fgweight_all}
\alias{predict.fgweight_all}
\alias{print.predict.fgweight_all}
\alias{as.data.frame.predict.fgweight_all}
\alias{plot.fgweight_all}
\alias{incoherence}
\title{Fine-Gray Models for Every Cause, and Whether They Hold Together}
\description{
  \code{fgweight(..., cause = "all")} fits a Fine-Gray model for every
  cause the data hold; \code{predict()} gives every cause's cumulative
  incidence, and checks that they sum to at most 1, as the incidences of
  the causes of one subject must.
}
\usage{
\method{print}{fgweight_all}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{fgweight_all}(object, ...)
\method{coef}{fgweight_all}(object, ...)
\method{predict}{fgweight_all}(object, newdata, times, se.fit = TRUE, conf.int = 0.95,
        conf.type = c("log-log", "plain", "log"), ...)
\method{print}{predict.fgweight_all}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{as.data.frame}{predict.fgweight_all}(x, row.names = NULL, optional = FALSE, ...)
\method{plot}{fgweight_all}(x, newdata, col = NULL, xlab = "Time",
     ylab = "Cumulative incidence (stacked)", xlim = NULL, legend.pos = "topleft", ...)
incoherence(pred)
}
\arguments{
  \item{x, object}{a fit of \code{fgweight(..., cause = "all")}, or for the
    methods of a prediction, its prediction.}
  \item{newdata}{a data frame of covariate values, as for
    \code{\link{predict.fgweight}} (missing: the mean covariates); for
    \code{plot()}, one row.}
  \item{times}{the times of the predictions.}
  \item{se.fit}{if \code{TRUE} (the default), standard errors and limits
    (which need the fits' variance).}
  \item{conf.int, conf.type}{the level and scale of the limits, as in
    \code{\link{predict.fgweight}}.}
  \item{pred}{a prediction of \code{predict()} on such a fit.}
  \item{digits}{significant digits to print.}
  \item{row.names, optional}{as for \code{as.data.frame}.}
  \item{col, xlab, ylab, xlim, legend.pos}{graphical parameters: a colour
    for each cause; the position of the legend as in
    \code{\link{plot.fgweight}}.}
  \item{\dots}{passed to \code{summary.fgweight} by \code{summary()} and
    to \code{plot()} by \code{plot()}; otherwise not used.}
}
\details{
  The causes are the status values other than \code{cencode} that occur
  (in increasing order), or the levels of a factor status other than
  \code{cencode} that occur (in their order), as \code{\link{cif}} finds
  them.  Each cause's fit is \code{fgweight()}'s call evaluated again with
  that cause, and so is the fit of that cause alone, with every other
  argument (censoring model, weights, clusters, entry, engine) as given.
  The censoring model depends only on which subjects are censored, so
  every cause's fit has the same censoring weights.  A status factor with
  a level \code{"all"} is an error.

  The Fine-Gray models of the causes are separate models: nothing makes
  their incidences sum to at most 1, and where a model does not hold, as
  at covariate values far from the data, they may sum to more.
  \code{predict()} warns when they do, with the largest excess, its row
  and time, and the Aalen-Johansen estimate of the incidence of any event
  in the fitted subjects at that time (\code{\link{cif}}, with the fit's
  case weights and entry times) for comparison; \code{incoherence()}
  lists every such row and time.  Where the check fails, the predictions
  for that row are not a coherent set of risks: look for the cause whose
  model does not fit there (\code{\link{zph}}, interactions, a nonlinear
  term for a covariate), restrict the predictions to covariate values the
  data cover, or model the cause-specific hazards instead.

  \code{plot()} stacks the causes' incidences for one row of
  \code{newdata} from 0 to the last follow-up time, with a dashed line at
  1, above which the stack shows the excess.
}
\value{
  \code{fgweight(..., cause = "all")} returns an object of class
  \code{"fgweight_all"}: a list with \code{fits} (the \code{"fgweight"}
  fits named by cause), \code{causes}, \code{cencode}, \code{censoring}
  (the censoring model, as in each fit), \code{n} and \code{call}.
  \code{coef()} gives a matrix with a column for each cause.

  \code{predict()} returns an object of class \code{"predict.fgweight_all"}
  with \code{time}, \code{causes}, arrays \code{cif} and (with
  \code{se.fit}) \code{se}, \code{lower} and \code{upper} indexed by
  [time, row, cause], the matrix
  \code{total} [time, row] of the sums over the causes and
  \code{aalen_johansen}, the nonparametric incidence of any event at the
  times.  \code{incoherence()} returns a data frame with columns
  \code{row}, \code{time}, \code{total}, \code{excess} (total - 1) and
  \code{aalen_johansen}, the largest excess first; it has no rows when the
  incidences sum to at most 1 everywhere.
}
\seealso{\code{\link{fgweight}}, \code{\link{predict.fgweight}}, \code{\link{cif}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
all <- fgweight(Surv(etime, status) ~ sex + age, data = d, cause = "all")
coef(all)
p <- predict(all, data.frame(sex = c("F", "M"), age = c(60, 90)), times = c(120, 240))
incoherence(p)
plot(all, data.frame(sex = "M", age = 90))
}
\keyword{survival}
