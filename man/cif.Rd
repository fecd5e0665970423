\name{cif}
\alias{cif}
\alias{print.cif}
\title{Nonparametric Cumulative Incidence and Gray's K-Sample Test}
\description{
  Estimates the cumulative incidence of every cause of failure within
  each group by the Aalen-Johansen estimator, with its variance, and
  compares the groups with Gray's (1988) K-sample test, one test per
  cause, optionally stratified.  The data may have case weights, delayed
  entry and several rows per subject.
}
\usage{
cif(formula, data, cause = NULL, cencode = 0, strata = NULL, rho = 0,
    subset, na.action, weights, id)

\method{print}{cif}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{formula}{a formula \code{Surv(time, status) ~ group}, or
    \code{Surv(time, status) ~ 1} for a single group; with delayed entry
    \code{Surv(entry, exit, status) ~ group}, each subject (or row) at
    risk on (entry, exit].  Several variables on the right are crossed.
    The status is a numeric code, a logical or a factor; the times must
    not be negative.}
  \item{data}{a data frame in which to find the variables.}
  \item{cause}{the causes to estimate and test: status values (or factor
    levels) that have events in the data.  By default every status value
    other than \code{cencode} that occurs.}
  \item{cencode}{the status value (or factor level) that marks a censored
    subject.}
  \item{strata}{an optional variable of \code{data} (or an expression
    evaluated there) whose levels stratify Gray's test.  It does not
    change the estimates.  An error where the test is not defined (see
    below).}
  \item{rho}{the power of the weight \eqn{(1 - \hat F(t-))^\rho}{(1 - F(t-))^rho}
    of Gray's test; 0 (the default) weights every time equally, a
    positive power gives more weight to early times.  Giving it where the
    test is not defined is an error.}
  \item{subset}{an optional expression selecting the rows of \code{data}.}
  \item{na.action}{a missing-value filter, by default
    \code{getOption("na.action")}; it applies to \code{strata},
    \code{weights} and \code{id} as well.}
  \item{weights}{optional case weights, a variable of \code{data}:
    finite and not negative numbers, one per row (one per subject: the
    rows of a subject must share it).  A subject of weight 0 enters no
    sum.}
  \item{id}{optional subject identifiers, a variable of \code{data}:
    the rows with one value are one subject, at risk from the entry of
    its first row to the exit of its last, with the status of its last
    row (see Designs).}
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

  \strong{Designs.}  With case weights \eqn{w_i}, \eqn{Y_j} and
  \eqn{d_{kj}}{d_kj} are the sums of the weights of the subjects at risk
  at \eqn{t_j} and of those with an event of cause \eqn{k} there.  With
  delayed entry a subject is at risk at \eqn{t} when
  \eqn{\mathrm{entry} < t \le \mathrm{exit}}{entry < t <= exit} (one
  entering at an event time is not at risk at it).  With \code{id}, the
  rows of each subject, in the order of their entry times, must abut: each
  row ends where the next begins, and only the last row may have an
  event; the group, the stratum of the test and the case weight must not
  change between them.  A gap, an overlap, an earlier event or such a
  change is an error naming the subject.  The joined subject is the one
  row from the first entry to the last exit, so the estimates are those of
  the data with one row per subject.  When, with delayed entry, every
  subject at risk at some time has an event and later subjects enter,
  \eqn{\hat S}{S} is 0 from then on and the estimate stays at its value:
  a warning names the group and the time.

  \strong{Variance.}  For \code{Surv(time, status)} without
  \code{weights} and \code{id} the variance is Aalen's (1978)
  delta-method estimate:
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

  With case weights, delayed entry (\code{Surv(entry, exit, status)}) or
  \code{id}, the variance is the infinitesimal jackknife,
  \eqn{\sum_i \{w_i U_i(t)\}^2}{sum_i (w_i U_i(t))^2}, \eqn{U_i(t)} the
  derivative of \eqn{\hat F_k(t)}{F_k(t)} in subject \eqn{i}'s weight (a
  subject's rows joined: the sum over its rows):
  \deqn{U_i(t) = \sum_{t_j \le t} \frac{\hat S(t_j-)}{Y_j}
        \Big\{dM_{ikj} - \frac{\hat F_k(t) - \hat F_k(t_j)}{\hat S(t_j)} dM_{ij}\Big\},}{U_i(t) = sum_{t_j <= t} S(t_j-) / Y_j {dM_ikj - (F_k(t) - F_k(t_j)) / S(t_j) dM_ij},}
  \eqn{dM_{ikj} = dN_{ikj} - R_{ij} d_{kj} / Y_j}{dM_ikj = dN_ikj - R_ij d_kj / Y_j}
  and \eqn{dM_{ij}}{dM_ij} the same for all causes together
  (\eqn{R_{ij}}{R_ij}: subject \eqn{i} at risk at \eqn{t_j}).  It is the
  standard error that \code{survival::survfit} reports for the
  Aalen-Johansen estimate of \code{Surv(entry, exit, factor(status))}
  with the same \code{weights} and \code{id}.  The sum is carried from
  one event time to the next in running sums of the influences over all
  subjects and over the risk set, in one pass.  The component
  \code{variance} of the fit says which variance it has.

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

  Gray's test is defined for unweighted right-censored data.  It is
  computed for those, and for rows joined by \code{id} whose subjects all
  enter at time 0 (right-censored data in several rows).  With case
  weights or an entry after time 0 it is not computed: the component
  \code{tests_note} says why, \code{print} shows it, and the groups can
  be compared pointwise by their estimates and standard errors at chosen
  times (\code{\link{summary.cif}}).  Asking for the test all the same,
  by \code{strata} or \code{rho}, is an error.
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
    group, or where the test is not defined.}
  \item{tests_note}{why Gray's test was not computed (case weights or
    delayed entry), or \code{NULL}.}
  \item{variance}{\code{"delta"} for Aalen's delta-method variance,
    \code{"influence"} for the infinitesimal jackknife.}
  \item{groups, causes}{the group labels and the cause labels.}
  \item{n, events}{the number of subjects of each group (with \code{id},
    of joined subjects) and the table of events by group and cause.}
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

# the age scale: each subject enters at the age at diagnosis
d$exit_age <- d$age + d$etime / 12
summary(cif(Surv(age, exit_age, status) ~ sex, data = d), times = c(70, 80, 90))

# case weights
cif(Surv(etime, status) ~ sex, data = d, weights = ifelse(age < 60, 2, 1))

# each subject in two rows, abutting at 5 years
first <- transform(d, from = 0, to = pmin(etime, 60), status = ifelse(etime <= 60, status, 0))
second <- transform(d[d$etime > 60, ], from = 60, to = etime)
rows <- rbind(first, second)
cif(Surv(from, to, status) ~ sex, data = rows, id = id)$tests
}
\keyword{survival}
