\name{fgweight}
\alias{fgweight}
\title{Fine-Gray Regression with Inverse-Probability-of-Censoring Weights}
\description{
  Fits the Fine-Gray proportional subdistribution-hazards model for one
  cause of interest in the presence of competing events and right
  censoring.  Censored subjects are handled by inverse-probability-of-censoring
  weights, estimated by one of four censoring models chosen with the
  \code{censoring} formula.  Robust (sandwich) standard errors include, by
  default, the correction for having estimated the censoring distribution.
  Two engines compute the same estimators: the reference library (single
  precision, bit-reproducible, for data sets up to about ten thousand
  subjects) and a scalable engine (double precision, for large data sets).
}
\usage{
fgweight(formula, data, cause = 1, cencode = 0, censoring = ~ 1,
         variance = TRUE, cens.correction = TRUE, subset, na.action,
         engine = c("auto", "reference", "scalable"))
}
\arguments{
  \item{formula}{a formula \code{Surv(time, status) ~ covariates}.  The
    status is a numeric code (whole numbers), a logical, or a factor.
    Covariates are expanded by \code{\link{model.matrix}} (factors,
    interactions); the model has no intercept.  A \code{Surv} object made
    beforehand with \code{survival::Surv} may be used as the response.}
  \item{data}{a data frame in which to find the variables of both formulas.}
  \item{cause}{the status value (or factor level) of the event of interest.}
  \item{cencode}{the status value (or factor level) that marks a censored
    subject.  Every status other than \code{cause} and \code{cencode} is a
    competing event.}
  \item{censoring}{a one-sided formula giving the model of the censoring
    times:
    \describe{
      \item{\code{~ 1}}{one Kaplan-Meier estimate for all subjects;}
      \item{\code{~ strata(g)}}{a Kaplan-Meier estimate within each stratum
        of \code{g} (several \code{strata()} terms are crossed);}
      \item{\code{~ x1 + x2}}{a Cox proportional-hazards model of the
        censoring times on the covariates, so that every subject has its own
        censoring survival curve;}
      \item{\code{~ x1 + strata(g)}}{the Cox model with a separate baseline
        censoring hazard in each stratum.}
    }
    The strata are coded 0 \dots nstrata - 1 in the order of their levels.
    A stratified model needs at least two strata in the data.}
  \item{variance}{if \code{FALSE}, only the coefficients are computed: no
    variance, no baseline hazard (so no \code{predict}).}
  \item{cens.correction}{if \code{TRUE}, the influence of each subject
    includes the term for the estimated censoring distribution.  The
    correction costs time of the order of \eqn{n^2} times the number of
    distinct times; without it the variance is the plain robust sandwich.}
  \item{subset}{an optional expression selecting the rows of \code{data}.}
  \item{na.action}{a missing-value filter, by default
    \code{getOption("na.action")}.  A row missing a variable of either
    formula is removed from both models.  With \code{na.exclude} the
    influence matrices have a row of \code{NA} for every excluded row.}
  \item{engine}{the engine that fits the model:
    \describe{
      \item{\code{"reference"}}{the package's single-precision library.  Its
        results are reproducible to the bit; its time and memory grow with
        the square of the number of subjects (several
        \eqn{n \times n}{n x n} work matrices; about 2--3 GB at 10 000
        subjects), and data sets whose work matrices would not fit in
        memory are refused.}
      \item{\code{"scalable"}}{an engine in double precision that computes
        the same estimators with running sums over the time-sorted data:
        its memory grows linearly with the number of subjects, its time
        about linearly for the Kaplan-Meier models and, for the Cox models,
        at worst with the number of competing events times the number of
        event times.  It agrees with the reference engine to about
        single-precision accuracy (relative differences of the order of
        \eqn{10^{-5}}{1e-5}).  It does not store the matrix of influences
        on the baseline hazard (\code{cum_haz_if} is \code{NULL});
        \code{predict} computes the columns it needs.}
      \item{\code{"auto"}}{(the default) the reference engine for at most
        10 000 subjects (after \code{subset} and missing values are
        removed), the scalable engine above.  It also takes the scalable
        engine when the reference engine's work matrices would not fit in
        the memory available, rather than refusing.  The threshold can be
        changed with \code{options(ketumo.engine.threshold = n)}.}
    }
    \code{print} and \code{summary} say which engine fitted and why.}
}
\details{
  With \code{engine = "reference"} the computation is done in single
  precision by the package's compiled library.  The interface sorts the
  subjects by their times rounded to single precision (times are equal
  only when they are equal as floats; ties are ordered by status and
  covariates, so the fit does not depend on the order of the rows).  The
  scalable engine sorts by the times as given (equal when equal as
  doubles).  The interface codes the status as 1 (event of interest),
  0 (censored) and 2 (competing event), and restores the caller's row
  order in every per-subject output.  Censorings at time \eqn{t} count in
  the censoring survival at \eqn{t}.

  The coefficients are found by Newton-Raphson iteration from zero (at
  most 49 steps, absolute tolerance 1e-5); the Cox models of the censoring
  times by the same iteration.  Covariates on a very small or very large
  scale make the single-precision iteration fragile; rescale them if a
  fit does not converge.  The scalable engine uses the same iteration and
  the same tests in double precision.

  Errors are raised, before any compiled code runs, for times that are
  not numeric, not finite or negative; covariates that are not finite
  (also after rounding to single precision) or constant; a status value
  that is not a whole number; no event of the cause of interest; fewer
  than two subjects; a stratified censoring model with a single stratum;
  no censored subject for a Cox censoring model; and, with
  \code{engine = "reference"} only, times or covariates beyond the
  single-precision range and a data set whose work matrices would not fit
  in memory.  The memory needed is estimated from the number of subjects
  (the library holds several \eqn{n \times n}{n x n} single-precision
  matrices) and compared with the memory the system reports as available,
  or with \code{getOption("ketumo.memory.limit")} (bytes) when that is
  set.  \code{engine = "auto"} turns to the scalable engine instead.

  The library's messages become R conditions.  A fit that does not
  converge (coefficients or censoring model) is an error.  A failure of
  the variance computation (a singular information matrix, or an
  information matrix of the censoring Cox model that is not invertible)
  is a warning: the coefficients are returned and the variance, standard
  errors and influence terms are \code{NA}.  Both engines report the same
  failures with the same messages, so they raise the same conditions.
  When the information matrix of the censoring Cox model is not
  invertible, the scalable engine returns no baseline hazard (the
  reference engine returns the hazard without its standard error).
}
\value{
  An object of class \code{"fgweight"}, a list with
  \item{coefficients}{the estimated coefficients.}
  \item{var}{the variance matrix, \code{crossprod(beta_if)}.}
  \item{se}{standard errors, the square roots of the diagonal of \code{var}.}
  \item{beta_var}{the variances as computed by the library (the diagonal of
    its sandwich matrix); they agree with \code{diag(var)} to single
    precision.}
  \item{beta_if}{the \eqn{n \times p}{n x p} matrix of each subject's
    influence on the coefficients, in the caller's row order.}
  \item{cum_haz_if}{the \eqn{n \times}{n x} (number of event times) matrix
    of each subject's influence on the baseline cumulative hazard, for the
    reference engine; \code{NULL} for the scalable engine, which keeps in
    \code{hazard_state} what it needs to compute columns of it.}
  \item{basehaz}{a data frame with the event times of the cause of
    interest (\code{time}), the baseline cumulative subdistribution hazard
    at covariates zero (\code{hazard}, Breslow form) and its standard error
    (\code{se}).}
  \item{n, counts}{the number of subjects used, and the numbers of events
    of interest, competing events and censorings.}
  \item{censoring}{the censoring model: \code{model} (\code{"km"},
    \code{"km_strata"}, \code{"cox"} or \code{"cox_strata"}), a
    \code{label}, its \code{formula}, \code{covariates} and \code{strata}.}
  \item{converged}{\code{TRUE}: a fit that does not converge is an error.}
  \item{engine, engine_reason}{the engine that fitted (\code{"reference"}
    or \code{"scalable"}) and a sentence saying why it was chosen.}
  \item{variance, variance_ok, cens.correction}{what was asked, and
    whether the variance is available.}
  \item{call, terms, xlevels, contrasts, means, na.action}{what the
    methods need.}
  Methods: \code{\link[=print.fgweight]{print}}, \code{summary},
  \code{coef}, \code{vcov}, \code{confint}, \code{nobs},
  \code{\link[=predict.fgweight]{predict}} and
  \code{\link[=plot.fgweight]{plot}}.
}
\references{
  Fine, J. P. and Gray, R. J. (1999). A proportional hazards model for the
  subdistribution of a competing risk. \emph{Journal of the American
  Statistical Association} \bold{94}, 496--509.
}
\seealso{\code{\link{predict.fgweight}}, \code{\link{summary.fgweight}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)   # 1 PCM, 2 death, 0 censored
d <- d[1:500, ]

fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
summary(fit)

# Kaplan-Meier weights within each sex
fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ strata(sex))

# a Cox model of the censoring times on haemoglobin and creatinine
fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ hgb + creat)

# the scalable engine: the same model in double precision
fgweight(Surv(etime, status) ~ age + sex, data = d, engine = "scalable")
}
\keyword{survival}
\keyword{regression}
