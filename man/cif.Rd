\name{cif}
\alias{cif}
\alias{print.cif}
\title{Nonparametric Cumulative Incidence and Gray's K-Sample Test}
\description{
  Estimates the cumulative incidence of every cause of failure within
  each group by the Aalen-Johansen estimator, with its variance, and
  compares the groups with Gray's (1988) K-sample test, one test per
  cause, optionally stratified.
}
\usage{
cif(formula, data, cause = NULL, cencode = 0, strata = NULL, rho = 0,
    subset, na.action)

\method{print}{cif}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{formula}{a formula \code{Surv(time, status) ~ group}, or
    \code{Surv(time, status) ~ 1} for a single group.  Several variables
    on the right are crossed.  The status is a numeric code, a logical or
    a factor; the times must not be negative.}
  \item{data}{a data frame in which to find the variables.}
  \item{cause}{the causes to estimate and test: status values (or factor
    levels) that have events in the data.  By default every status value
    other than \code{cencode} that occurs.}
  \item{cencode}{the status value (or factor level) that marks a censored
    subject.}
  \item{strata}{an optional variable of \code{data} (or an expression
    evaluated there) whose levels stratify Gray's test.  It does not
    change the estimates.}
  \item{rho}{the power of the weight \eqn{(1 - \hat F(t-))^\rho}{(1 - F(t-))^rho}
    of Gray's test; 0 (the default) weights every time equally, a
    positive power gives more weight to early times.}
  \item{subset}{an optional expression selecting the rows of \code{data}.}
  \item{na.action}{a missing-value filter, by default
    \code{getOption("na.action")}; it applies to \code{strata} as well.}
  \item{x}{an object returned by \code{cif}.}
  \item{digits}{decimal places of the printed estimates and significant
    digits of the test statistics.  The p-values are printed as
    \code{print.htest} prints one, each by \code{format.pval} with
    \code{max(1, getOption("digits") - 3)} significant digits.}
  \item{\dots}{not used.}
}
\details{
  Within a group, let \eqn{t_1 < t_2 < \dots}{t_1 < t_2 < ...} be the
  distinct times with an event of any cause, \eqn{Y_j} the number at risk
  at \eqn{t_j}, \eqn{d_{kj}}{d_kj} the number of events of cause \eqn{k}
  and \eqn{\hat S}{S} the Kaplan-Meier estimate of being free of every cause.  The cumulative
  incidence of cause \eqn{k} is estimated by
  \deqn{\hat F_k(t) = \sum_{t_j \le t} \hat S(t_j-) d_{kj} / Y_j.}{F_k(t) = sum_{t_j <= t} S(t_j-) d_kj / Y_j.}

  \strong{Variance.}  The variance is Aalen's (1978) delta-method estimate:
  \eqn{\hat F_k(t)}{F_k(t)} is a function of the cause-specific hazard
  increments \eqn{d_{kj}/Y_j}{d_kj / Y_j} of cause \eqn{k} and
  \eqn{d_{oj}/Y_j}{d_oj / Y_j} of all other
  causes together, which are taken as uncorrelated, each with the
  unbiased binomial variance \eqn{v = d (Y - d) / \{Y^2 (Y - 1)\}}{v = d (Y - d) / (Y^2 (Y - 1))}
  (\eqn{d/Y^2} when a single subject is at risk).  With
  \eqn{r_j = \{\hat F_k(t) - \hat F_k(t_j)\} / \hat S(t_j)}{r_j = (F_k(t) - F_k(t_j)) / S(t_j)}
  (zero once \eqn{\hat S}{S} is zero),
  \deqn{\widehat{\mathrm{var}}\,\hat F_k(t) = \sum_{t_j \le t} \hat S(t_j-)^2
        \{(1 - r_j)^2 v_{kj} + r_j^2 v_{oj}\}.}{var F_k(t) = sum_{t_j <= t} S(t_j-)^2 {(1 - r_j)^2 v_kj + r_j^2 v_oj}.}
  This is the variance that \code{cuminc} of package \pkg{cmprsk}
  reports.

  \strong{Gray's test} compares the subdistribution hazards
  \eqn{dF_k / (1 - F_k(t-))} of one cause across the groups.  The score
  of group \eqn{g} is
  \deqn{z_g = \sum_j L_j \{d_{gj} - R_{gj}\, d_{\cdot j} / R_{\cdot j}\},}{z_g = sum_j L_j (d_gj - R_gj d_.j / R_.j),}
  where \eqn{R_g = Y_g (1 - \hat F_{kg}(t-)) / \hat S_g(t-)}{R_g = Y_g (1 - F_kg(t-)) / S_g(t-)}
  is the group's subdistribution risk set, dots denote sums over the
  groups and \eqn{L = (1 - \hat F(t-))^\rho}{L = (1 - F(t-))^rho}.  The
  covariance of the scores is Gray's estimate of their asymptotic
  covariance under the hypothesis: each score is written as a sum over
  groups and times of increments of the cause-\eqn{k} and other-cause
  counting processes of each group, whose coefficients carry the effect
  of an event at one time on the estimated incidence at every later time,
  with the common incidence estimated by
  \eqn{d\hat F = d_{\cdot} / \sum_g \{Y_g / \hat S_g(t-)\}}{dF = d_. / sum_g (Y_g / S_g(t-))}.
  The cause-\eqn{k} increment of group \eqn{g} has the expected count
  \eqn{m_g = d\hat F\, Y_g / \hat S_g(t-)}{m_g = dF Y_g / S_g(t-)} as its
  variance, corrected for tied events to
  \eqn{m_g (Y_g - m_g) / (Y_g - m_g / d_{\cdot})}{m_g (Y_g - m_g) / (Y_g - m_g / d_.)}
  (the hypergeometric \eqn{(Y - d)/(Y - 1)} when no group has yet had an
  event); the other-cause increment has the unbiased binomial variance of
  its observed count.  With strata, scores and covariances are summed
  over the strata.  The statistic \eqn{z' V^{-1} z} over all groups but
  one is referred to a chi-square distribution with (number of groups
  minus one) degrees of freedom.  A group that is never at risk at a time
  with an event of the cause has no information; it is left out of that
  cause's test, with a warning.
}
\value{
  An object of class \code{"cif"}, a list with components
  \item{estimates}{a data frame with one row per jump of each curve:
    \code{group}, \code{cause}, \code{time}, \code{est} (the cumulative
    incidence from that time on) and \code{var} (its variance).  A curve
    is 0 before its first jump and is defined up to the last time observed
    in its group.}
  \item{tests}{a data frame with one row per cause: \code{cause},
    \code{stat}, \code{df}, \code{p.value}; \code{NULL} with a single
    group.}
  \item{groups, causes}{the group labels and the cause labels.}
  \item{n, events}{the number of subjects of each group and the table of
    events by group and cause.}
  \item{last_time}{the last time observed in each group.}
  \item{cencode, strata, nstrata, rho, call, na.action}{the censoring
    code, the stratifying expression, the number of strata, the weight
    power, the call and the rows removed by \code{na.action}.}
  \code{print} shows the counts, the estimates at a few times and the
  tests.
}
\note{
  Package \pkg{mets} has a function \code{cif} of its own: when
  \pkg{mets} is attached after \pkg{ketumo}, \code{cif} is the one of
  \pkg{mets} (R says that it masks \code{ketumo::cif}).  Write
  \code{ketumo::cif} then.
}
\references{
  Aalen, O. (1978) Nonparametric estimation of partial transition
  probabilities in multiple decrement models.  \emph{Annals of
  Statistics} \bold{6}, 534--545.

  Gray, R. J. (1988) A class of K-sample tests for comparing the
  cumulative incidence of a competing risk.  \emph{Annals of Statistics}
  \bold{16}, 1141--1154.
}
\seealso{\code{\link{summary.cif}}, \code{\link{plot.cif}}, \code{\link{fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)
fit <- cif(Surv(etime, status) ~ sex, data = d)
fit
fit$tests
summary(fit, times = c(60, 120, 240))

# the test stratified by age band
d$ageband <- cut(d$age, c(0, 60, 70, 80, Inf))
cif(Surv(etime, status) ~ sex, data = d, strata = ageband)$tests
}
\keyword{survival}
