\name{predict.fgweight}
\alias{predict.fgweight}
\alias{print.predict.fgweight}
\alias{as.data.frame.predict.fgweight}
\title{Predicted Cumulative Incidence from a Fine-Gray Fit}
\description{
  The cumulative incidence of the cause of interest at given times for
  given covariate values, with pointwise standard errors and confidence
  limits.
}
\usage{
\method{predict}{fgweight}(object, newdata, times, se.fit = type == "cif",
        conf.int = 0.95, conf.type = c("log-log", "plain", "log"),
        type = c("cif", "lp", "risk"), reference = c("sample", "zero"), id, ...)
\method{print}{predict.fgweight}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{as.data.frame}{predict.fgweight}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{fgweight}} with
    \code{variance = TRUE}.}
  \item{newdata}{a data frame with the covariates of the model, one
    prediction per row.  Every variable of the model must be a column
    (only a single number, such as a cut-off in \code{I(age > cutoff)},
    may instead be found in the formula's environment), and a factor may
    take only the levels it had in the fit.  Terms that depend on the
    data, such as \code{poly()}, \code{scale()} or \code{splines::ns()},
    are evaluated with the constants of the fit, as \code{predict.lm}
    does.  If missing, the means of the columns of the design matrix are
    used (one row, named \code{"mean"}).}
  \item{times}{the times; by default 0 and every event time of the fit.
    For a fit of the reference engine, which holds its times in single
    precision, the times are rounded to single precision before they are
    compared with the event times, so that a time given as in the data
    finds the event at that time.}
  \item{se.fit}{if \code{TRUE}, standard errors (and, for the incidence,
    confidence limits).  The default is \code{TRUE} for the incidence and
    \code{FALSE} for \code{type = "lp"} and \code{"risk"}, as in
    \code{predict.coxph}.}
  \item{conf.int}{the confidence level, a single number in (0, 1).}
  \item{conf.type}{\code{"log-log"} (the default) computes the limits on
    the scale \eqn{\log(-\log(1 - F))}{log(-log(1 - F))} and maps them
    back, so that they lie in (0, 1); \code{"plain"} gives
    \eqn{F \pm z\,\mathrm{se}}{F +/- z se}, cut to [0, 1];
    \code{"log"} gives \eqn{\exp(\log F \pm z\,\mathrm{se}/F)}{exp(log F +/- z se / F)},
    the upper limit capped at 1.  Any other value is an error.}
  \item{type}{\code{"cif"} (the default) for the cumulative incidence;
    \code{"lp"} for the linear predictor and \code{"risk"} for the
    relative subdistribution hazard, see \sQuote{Linear predictor}.}
  \item{reference}{for \code{type = "lp"} or \code{"risk"}: \code{"sample"}
    (the default, as in \code{predict.coxph}) centres the linear
    predictor at the fit's means of the design columns (\code{object$means},
    unweighted), \code{"zero"} leaves it uncentred.}
  \item{id}{for a prediction along a covariate path: the column of
    \code{newdata} (unquoted, evaluated in \code{newdata}) that names the
    path each row belongs to; see \sQuote{Along a covariate path}.  If
    missing, each row of \code{newdata} is a time-fixed prediction.}
  \item{x}{a prediction.}
  \item{row.names}{row names of the data frame, or \code{NULL}.}
  \item{optional}{not used.}
  \item{digits}{significant digits to print.}
  \item{\dots}{not used.}
}
\details{
  With \eqn{\Lambda_0(t)}{L0(t)} the baseline cumulative subdistribution
  hazard (a step function that jumps at the event times of the cause of
  interest, 0 before the first) and \eqn{r = \exp(x^\top\beta)}{r = exp(x'beta)},
  the prediction is
  \deqn{F(t \mid x) = 1 - \exp(-\Lambda_0(t)\, r).}{F(t | x) = 1 - exp(-L0(t) r).}
  Its standard error comes from the influence terms of the fit by the
  delta method.  If \eqn{\phi_i(t)}{phi_i(t)} is subject i's influence on
  \eqn{\Lambda_0(t)}{L0(t)} (\code{cum_haz_if} of the reference engine;
  the scalable engine computes it at the event times needed) and \eqn{\psi_i}{psi_i}
  its influence on \eqn{\beta}{beta} (\code{beta_if}), subject i's
  influence on \eqn{F(t \mid x)}{F(t | x)} is
  \deqn{\omega_i = (1 - F(t \mid x))\, r\, \{\phi_i(t) + \Lambda_0(t)\, x^\top \psi_i\}}{omega_i = (1 - F(t | x)) r (phi_i(t) + L0(t) x'psi_i)}
  and \eqn{\mathrm{se}\{F(t \mid x)\} = (\sum_i \omega_i^2)^{1/2}}{se(F(t | x)) = sqrt(sum_i omega_i^2)}.
  For a fit with clusters the sum is over the clusters, of the squares of
  the sums of \eqn{\omega_i}{omega_i} within each cluster.  For a fit with
  case weights \eqn{\phi_i}{phi_i} and \eqn{\psi_i}{psi_i} already carry
  the subject's weight.
  This accounts for the estimation of both \eqn{\beta}{beta} and
  \eqn{\Lambda_0}{L0} and, when the fit includes it, for the estimation of
  the censoring distribution.  On the log-log scale
  \eqn{u = \log\Lambda_0(t) + x^\top\beta}{u = log L0(t) + x'beta} has
  standard error \eqn{\mathrm{se}(F) / \{(1 - F)(-\log(1 - F))\}}{se(F) / ((1 - F)(-log(1 - F)))}
  and the limits are \eqn{1 - \exp(-\exp(u \pm z\,\mathrm{se}(u)))}{1 - exp(-exp(u +/- z se(u)))}.
  Before the first event time the prediction, its standard error and its
  limits are 0.  At any other time the baseline hazard and its influence
  are those of the last event time at or before it.  The sums over
  subjects are formed once for each distinct event time requested, a
  block of event times at a time, so that both engines work in memory
  that grows with the number of subjects only.
}
\section{Along a covariate path}{
  With \code{id}, \code{newdata} holds covariate paths in
  counting-process form: the rows with one value of \code{id} are one
  path, each row the covariates over an interval \eqn{(a_m, b_m]}{(a_m, b_m]}
  given by the columns named as the first two variables of the fit's
  response \code{Surv(tstart, tstop, status)} (no status column is
  needed).  For a fit of \code{Surv(time, status)} the column of
  \code{time} gives each row's end and the row begins where the previous
  row of its path ends (the first at 0).  The rows of a path, in any
  order, must abut, and the first must begin before the fit's first event
  time (the incidence is accumulated from 0, and the covariates before the
  start are not given); past the end of the last row the prediction is
  \code{NA}.  With \eqn{r_m = \exp(x_m^\top\beta)}{r_m = exp(x_m'beta)},
  \deqn{F(t) = 1 - \exp\Bigl(-\sum_m r_m \{\Lambda_0(\min(b_m, t)) - \Lambda_0(\min(a_m, t))\}\Bigr),}{F(t) = 1 - exp(-sum_m r_m (L0(min(b_m, t)) - L0(min(a_m, t)))),}
  and subject \eqn{i}{i}'s influence on it is \eqn{(1 - F(t))}{(1 - F(t))} times
  \eqn{\sum_m r_m \{\phi_i(\min(b_m, t)) - \phi_i(\min(a_m, t))\} + D(t)^\top\psi_i}{sum_m r_m (phi_i(min(b_m, t)) - phi_i(min(a_m, t))) + D(t)'psi_i},
  \eqn{D(t) = \sum_m r_m x_m \{\Lambda_0(\min(b_m, t)) - \Lambda_0(\min(a_m, t))\}}{D(t) = sum_m r_m x_m (L0(min(b_m, t)) - L0(min(a_m, t)))},
  summed within the fit's clusters (the subjects of a fit with several
  rows per subject) before the squares are summed, as for a time-fixed
  row, which a path of one covariate row gives.  The incidence is that of
  \code{1 - survfit()} of \code{coxph(Surv(fgstart, fgstop, fgstatus) ~
  ..., weights = fgwt, cluster = id)} on \code{survival::finegray} data
  with counting-process \code{newdata} and \code{id}; survfit's standard
  error takes the model-based variance of the hazard's increments, and
  differs.  The result has one column for each path, named by its
  \code{id}.  The hazard's influence is formed at the event times each
  path needs, for every subject at once: memory grows with the subjects
  times the rows of a path and the times asked for.
}
\section{Linear predictor}{
  With \code{type = "lp"} the prediction is \eqn{(x - m)^\top\beta}{(x - m)'beta},
  \eqn{m} the fit's means (\code{reference = "sample"}) or 0
  (\code{"zero"}); with \code{type = "risk"} it is its exponential, the
  subdistribution hazard relative to that at \eqn{m}.  Without
  \code{newdata} there is one prediction for each subject of the fit, in
  the order of the data (\code{NA} for the rows that \code{na.exclude}
  kept out).  With \code{se.fit = TRUE} the result is
  \code{list(fit, se.fit)}, the standard error of the linear predictor
  \eqn{\{(x - m)^\top V (x - m)\}^{1/2}}{sqrt((x - m)' V (x - m))}, \eqn{V}
  the robust variance of the fit (\code{vcov}), and that of the risk
  \code{exp(lp)} times it (the delta method; \code{predict.coxph} gives
  \code{sqrt(exp(lp))} times it); with \code{se.fit = FALSE}, the vector
  of predictions.  \code{times}, \code{conf.int} and \code{conf.type}
  are not used.
}
\value{
  For \code{type = "lp"} and \code{"risk"}, see \sQuote{Linear predictor}.
  Otherwise an object of class \code{"predict.fgweight"}: a list with \code{time},
  and matrices \code{cif}, \code{se}, \code{lower} and \code{upper} with
  one row per time and one column per row of \code{newdata}; also
  \code{conf.int} and \code{conf.type}.  Along covariate paths the
  matrices have one column per path.

  \code{as.data.frame} gives one row per row of \code{newdata} and time,
  with columns \code{row} (the row name of \code{newdata}, or
  \code{"mean"}), \code{time}, \code{cif} and, when computed, \code{se},
  \code{lower} and \code{upper}.
}
\seealso{\code{\link{fgweight}}, \code{\link{plot.fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- fgweight(Surv(etime, status) ~ age + sex, data = d[1:400, ])
pr <- predict(fit, data.frame(age = c(60, 80), sex = c("F", "M")),
              times = c(60, 120, 240), conf.type = "log")
pr
as.data.frame(pr)
predict(fit, data.frame(age = c(60, 80), sex = c("F", "M")), type = "risk")
# a woman of 60 at diagnosis whose age is taken as 70 from month 120 on
fit_age <- fgweight(Surv(etime, status) ~ age + sex, data = d[1:400, ])
predict(fit_age, data.frame(etime = c(120, 300), age = c(60, 70), sex = "F", who = 1),
        id = who, times = c(60, 120, 240))
}
\keyword{survival}
