\name{plot.fgweight}
\alias{plot.fgweight}
\title{Plot Predicted Cumulative Incidence Curves}
\description{
  Draws the predicted cumulative incidence of the cause of interest as
  step functions, one curve per row of \code{newdata}, with pointwise
  confidence limits as shaded bands, in base graphics.
}
\usage{
\method{plot}{fgweight}(x, newdata, conf.int = TRUE, col = seq_len(8L), lty = 1L,
     xlab = "Time", ylab = "Cumulative incidence", xlim = NULL, ylim = NULL,
     legend = NULL, ...)
}
\arguments{
  \item{x}{a fit returned by \code{\link{fgweight}} with \code{variance = TRUE}.}
  \item{newdata}{covariate values, as for \code{\link{predict.fgweight}};
    the mean covariate row if missing.}
  \item{conf.int}{draw the confidence limits (95\%, log-log scale).  For a
    fit of the scalable engine whose influences on the baseline hazard at
    every event time would exceed \eqn{2^{26}}{2^26} numbers (subjects
    times event times), the standard errors are computed at a few hundred
    event times spread over the range or more (first and last included)
    and held from each to the next; the limits are formed around the
    curve at every event time.}
  \item{col, lty}{colours and line types of the curves, recycled.}
  \item{xlab, ylab, xlim, ylim}{as for \code{\link{plot.default}}.}
  \item{legend}{labels of the curves; by default the row names of
    \code{newdata} when there is more than one curve; \code{character()}
    for none.}
  \item{\dots}{passed to \code{\link{plot.default}}.}
}
\value{
  The prediction that was drawn (see \code{\link{predict.fgweight}}),
  invisibly.
}
\seealso{\code{\link{predict.fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d[1:400, ])
plot(fit, data.frame(age = c(60, 80), sex = "M"),
     legend = c("age 60", "age 80"), xlab = "Months")
}
\keyword{survival}
\keyword{hplot}
