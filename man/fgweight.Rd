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
  Two engines compute the same estimators: a scalable engine in double
  precision, the default at every size, and the package's reference
  library (single precision, reproducible to the bit, for data sets up to
  about ten thousand subjects), which runs when it is asked for.
}
\usage{
fgweight(formula, data, cause = 1, cencode = 0, censoring = ~ 1,
         variance = TRUE, cens.correction = TRUE, subset, na.action,
         weights, weights.type = c("sampling", "frequency"), cluster,
         engine = c("scalable", "reference", "auto"),
         propensity, estimand = c("ATE", "ATT"), cens.ties = c("right", "left"),
         id, tt, cens.weights = c("competing", "all"))
}
\arguments{
  \item{formula}{a formula \code{Surv(time, status) ~ covariates}, or
    \code{Surv(entry, exit, status) ~ covariates} for subjects under
    observation from \code{entry} (delayed entry, left truncation; see
    the section below): each subject is at risk on the interval
    (\code{entry}, \code{exit}], and \code{entry} must be finite and below
    \code{exit}.  With \code{id}, \code{Surv(tstart, tstop, status)}
    gives several rows per subject (see the section \dQuote{Several rows
    per subject}).  The status is a numeric code (whole numbers), a logical, or a factor.
    Covariates are expanded by \code{\link{model.matrix}} (factors,
    interactions); the model has no intercept.  \code{Surv()} in the
    formula, also written \code{survival::Surv()}, is the package's own,
    which keeps every status code.  A \code{Surv} object made beforehand
    with \code{survival::Surv} and a factor status (type \code{"mright"})
    may be used as the response; one made with a numeric status (type
    \code{"right"}) is refused, because \code{survival::Surv} has already
    recoded it (1/2 as 0/1, other codes as \code{NA}) so that competing
    events cannot be told from censorings.  A term \code{cluster(id)}
    gives the clusters, as the argument \code{cluster} does (not both);
    it is not a covariate.  A term \code{strata(centre)} gives each
    stratum of \code{centre} its own baseline subdistribution hazard with
    the coefficients common (see the section \dQuote{Strata in the
    regression}); it is not a covariate either.  \code{tt()} terms (time-varying coefficients)
    are not supported yet, in either formula: they are an error.}
  \item{data}{a data frame in which to find the variables of both formulas.}
  \item{cause}{the status value (or factor level) of the event of interest,
    or \code{"all"} for a fit of every cause the data hold (see
    \code{\link{fgweight_all}}).}
  \item{cencode}{the status value (or factor level) that marks a censored
    subject.  Every status other than \code{cause} and \code{cencode} is a
    competing event, negative codes included; a warning names the codes
    and their counts when negative codes are present, and when no subject
    has the code \code{cencode} while other codes are.}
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
    A stratified model needs at least two strata in the data.  The
    weights correct for censoring that depends on the regression
    covariates; a variable of the censoring model that is not a variable
    of the regression gets a message (see the section \dQuote{What the
    censoring model corrects}).}
  \item{variance}{if \code{FALSE}, only the coefficients are computed: no
    variance, no baseline hazard (so no \code{predict}).}
  \item{cens.correction}{if \code{TRUE}, the influence of each subject
    includes the term for the estimated censoring distribution.  The
    correction costs time of the order of \eqn{n^2} times the number of
    distinct times; without it the variance is the plain robust sandwich.
    With a stratified censoring model the correction pairs each subject
    only with the competing-event subjects of its own stratum (a subject's
    censoring moves only its stratum's censoring curve; with a stratified
    Cox model it also moves the shared coefficients, whose part reaches
    every stratum): this is the influence of the stratum-wise censoring
    estimator.  The library's own entry points \code{FGweight_KM_Strata}
    and \code{FGweight_COX_Strata} keep their original form, which pairs
    subjects across strata; \code{fgweight()} does not use it.  The
    influence of the baseline hazard, and so \code{basehaz$se} and the
    standard errors of \code{predict}, include the censoring term as well,
    for both engines (computed in double precision).}
  \item{subset}{an optional expression selecting the rows of \code{data}.}
  \item{weights}{case weights: a column of \code{data} or a vector with
    one value for each row of the data, evaluated as \code{coxph} evaluates
    its weights (\code{subset} and \code{na.action} apply to them).  They
    must be finite and not negative, and not all zero; a subject of weight
    zero drops out of every sum.  Every part of the fit is weighted: the
    censoring model (Kaplan-Meier or Cox), the estimating equation and
    its information, the baseline hazard and the influence terms, each
    row of \code{beta_if} being the subject's weight times its influence,
    so that \code{var} is the sampling-weight robust sandwich (as
    \code{coxph} with weights and a robust variance).  Integer weights give
    the coefficients and baseline hazard of the data with each row
    repeated that many times, and the variance of those data clustered
    by the original row; \code{weights.type = "frequency"} gives their
    unclustered variance.}
  \item{weights.type}{what the \code{weights} are: \code{"sampling"}
    (the default), as described under \code{weights}, or
    \code{"frequency"}: each row stands for as many subjects as its
    weight, whole numbers (others are an error; a row of weight zero drops
    out as before), such as the counts of a data set collapsed into its
    distinct rows (see the example).  The fit is then that of the data
    with each row repeated its weight times, each copy a subject of its
    own: the same coefficients, baseline hazard and information, and the
    robust variance, the standard errors of the baseline hazard and of
    \code{predict}, \code{anova}, \code{zph} and the scaled Schoenfeld
    residuals of those data.  A row's influence (its row of
    \code{beta_if}, and \code{residuals(type = "dfbeta")}) is the sum of
    its copies', \eqn{k_i}{k_i} times one copy's for a weight
    \eqn{k_i}{k_i}, so that the variance is
    \eqn{\sum_i B_i B_i' / k_i}{sum_i B_i B_i' / k_i} over the rows
    (\code{crossprod(beta_if, beta_if / weights)}), not
    \code{crossprod(beta_if)}.  With \code{cluster} the copies of a row
    belong to its cluster, whose sum of influences is unchanged, and the
    clustered variance is formed as with sampling weights.  \code{nobs},
    \code{print} and \code{summary} give the number of subjects the rows
    stand for (the sum of the weights), with the numbers of events and
    censorings among them, and the means of the covariates
    (\code{fit$means}) are over those subjects.  Not with
    \code{propensity}, whose weights are sampling weights, nor with the
    reference engine.}
  \item{propensity}{instead of \code{weights}: a propensity model, a
    \code{glm} with \code{family = binomial} (any link, no prior weights)
    of the 0/1 treatment, fitted to the rows that the regression uses
    (after \code{subset} and \code{na.action}; its rows are matched to
    them by name).  The case weights are then its inverse-probability-of-
    treatment weights (see \code{estimand}), and the variance of the
    coefficients accounts for the estimation of the propensity model: each
    subject's influence is \eqn{w_i B_i + D A_i}{w_i B_i + D A_i}, with
    \eqn{B_i}{B_i} its influence at weights taken as known, \eqn{A_i}{A_i}
    its influence on the propensity model's coefficients \eqn{\alpha}{alpha}
    (the inverse Fisher information times its score) and \eqn{D}{D} the
    derivative of the coefficients in \eqn{\alpha}{alpha} through every
    weight.  For the logit link this is the derivative of the coefficients
    in a case weight that enters both models (checked numerically in the
    tests).  The baseline hazard takes in the propensity model through the
    coefficients only: its standard errors and those of \code{predict}
    use the corrected coefficient influence, not the hazard's own
    dependence on the weights' estimation.  The weights given as
    \code{weights} instead are taken as known, which makes the variance
    conservative for estimated inverse-probability weights.  A regression
    formula without the treatment among its covariates is fitted with a
    warning: the weights are made for the effect of the treatment.}
  \item{cens.ties}{how the weights take a censoring tied with another
    time: \code{"right"} (the default) counts the censorings at \eqn{t}{t}
    in the censoring survival at \eqn{t}{t}, \eqn{G(t)}{G(t)};
    \code{"left"} takes every censoring survival the weights use at its
    left limit, \eqn{G(t-)}{G(t-)}, so that a censoring tied with an event
    comes after it, as \code{cmprsk::crr} and \code{riskRegression::FGR}
    take it.  See the section on tied times.  The reference engine counts
    the censorings at \eqn{t}{t} in \eqn{G(t)}{G(t)}, as its recorded
    results do: with \code{engine = "reference"}, \code{"left"} is an
    error.}
  \item{cens.weights}{which subjects of the risk sets the censoring
    model weights: \code{"competing"} (the default) only those after a
    competing event, by \eqn{G_j(t)/G_j(X_j)}{G_j(t)/G_j(X_j)}, the others
    weighing 1; \code{"all"} every subject, by the inverse of its own
    probability of remaining uncensored, \eqn{1/G_i(\min(t, X_i))}{1 /
    G_i(min(t, X_i))}, and each event of the cause of interest at
    \eqn{t}{t} by \eqn{1/G_i(t)}{1 / G_i(t)} (each survival after the
    censorings at its time, or at its left limit with \code{cens.ties =
    "left"}).  \code{"all"} removes the bias of censoring that depends on
    covariates outside the regression, as a marginal model needs; see the
    section \dQuote{What the censoring model corrects}.  It is fitted with
    every censoring model, with or without sampling weights, for
    independent subjects followed from time 0: with the reference engine,
    clusters, delayed entry, frequency weights or a propensity model it is
    an error.  Such a fit keeps both influences (\code{beta_if},
    \code{cum_haz_if}) and computes the Cox censoring weights as
    subjects-by-event-times matrices, which limits its size: past
    \eqn{2^{27}}{2^27} subjects times event times it is an error (with
    Kaplan-Meier censoring \code{variance = FALSE} still gives the
    estimates).  It is computed in R and much slower than the default
    weights (\file{bench/cens_weights_speed.R}), and has no Schoenfeld residuals or
    \code{\link{zph}} (an error).}
  \item{estimand}{with \code{propensity}, the weights for the effect in
    the whole population (\code{"ATE"}, the default: \eqn{1/e}{1/e} for
    the treated, \eqn{1/(1-e)}{1/(1-e)} for the untreated, \eqn{e}{e} the
    fitted propensity) or in the treated (\code{"ATT"}: 1 for the treated,
    \eqn{e/(1-e)}{e/(1-e)} for the untreated).}
  \item{cluster}{an optional variable (a column of \code{data} or a
    vector) naming the cluster of each subject, such as a family or a
    centre.  The robust variance is then
    \code{crossprod(rowsum(beta_if, cluster))}, the cross product of the
    sums of the influence terms within each cluster, and the standard
    errors of the baseline hazard and of \code{predict} come from the
    cluster sums of their influence terms in the same way.  Clusters of
    one subject each give the unclustered results (with sampling weights:
    a row of frequency weight \eqn{k}{k} is a cluster of \eqn{k}{k}
    subjects).  A missing cluster follows \code{na.action}.  The cluster sums of the influence terms add
    up to zero, so that with \eqn{G}{G} clusters (counted among the
    subjects of positive weight) the clustered variance has rank at most
    \eqn{G - 1}{G - 1}: a single cluster, whose variance would be zero, is
    an error, and fewer than 20 clusters, or no more clusters than
    coefficients (a singular variance matrix), give a warning that names
    their number, since the clustered variance underestimates the
    variance when the clusters are few.  \code{print} and \code{summary}
    give the number of clusters.}
  \item{id}{an optional variable (a column of \code{data} or a vector)
    naming the subject of each row, for several rows per subject in the
    counting-process form \code{Surv(tstart, tstop, status)}, as
    \code{survival::coxph} and \code{survival::finegray} take them: see
    the section \dQuote{Several rows per subject}.  \code{print},
    \code{summary} and \code{nobs} count the subjects.  Only with the
    scalable engine and sampling weights, and not with
    \code{propensity}.}
  \item{tt}{the functions of the \code{tt()} terms of \code{formula}:
    a function \code{function(x, t, ...)} of the covariate and the time,
    returning a vector (or a matrix with a row for each value of
    \code{x}), used for every \code{tt()} term; a list of such functions,
    one per \code{tt()} term in their order; or \code{"log"}, for
    \code{x * log(t)}.  See the section \dQuote{Time-varying
    coefficients}.}
  \item{na.action}{a missing-value filter, by default
    \code{getOption("na.action")}.  A row missing a variable of either
    formula, a weight, a cluster or an entry time is removed from both
    models.  With \code{na.exclude} the
    influence matrices have a row of \code{NA} for every excluded row.}
  \item{engine}{the engine that fits the model:
    \describe{
      \item{\code{"scalable"}}{(the default) an engine in double precision
        that computes the estimators with running sums over the
        time-sorted data: its memory grows linearly with the number of
        subjects, its time about linearly for every censoring model (the
        Cox models' sums of the competing subjects' weights by series with
        a bounded error), except that with a Cox model of the censoring
        times and clusters that span censoring strata (or a few huge
        clusters) the standard errors of the baseline hazard come from its
        influence at every event time, a time that grows with the number
        of subjects times the number of event times.  It agrees with the reference
        engine to about single-precision accuracy (relative differences of
        the order of \eqn{10^{-5}}{1e-5}).  It does not store the matrix of
        influences on the baseline hazard (\code{cum_haz_if} is
        \code{NULL}); \code{predict} computes the columns it needs.}
      \item{\code{"reference"}}{the package's single-precision library.
        Its results are reproducible to the bit, on every run and machine,
        and equal to those of earlier versions of this package; ask for it
        to reproduce or compare with such results, on small data.  Its
        time and memory grow with the square of the number of subjects
        (several \eqn{n \times n}{n x n} work matrices; about 2--3 GB at
        10 000 subjects), its determinants with \eqn{2^p}{2^p} in the
        number of covariates: data sets whose work would not fit in memory,
        and models with more than 21 covariates (or censoring covariates),
        are refused.  It fits unweighted right-censored data of
        independent subjects only: with \code{weights}, \code{cluster} or
        delayed entry it is an error, and so is \code{cens.ties = "left"}.}
      \item{\code{"auto"}}{accepted for the callers that used it: it once
        chose between the engines by the number of subjects, and now means
        the scalable engine.}
    }
    \code{print} and \code{summary} say which engine fitted and how it was
    chosen.}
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
  the censoring survival at \eqn{t}, or with \code{cens.ties = "left"}
  only after \eqn{t} (see the section on tied times).

  The coefficients are found by Newton-Raphson iteration from zero (at
  most 49 steps, absolute tolerance 1e-5); the Cox models of the censoring
  times by the same iteration.  Covariates on a very small or very large
  scale make the single-precision iteration fragile; rescale them if a
  fit does not converge.  The scalable engine uses the same iteration and
  the same tests in double precision.

  Errors are raised, before any compiled code runs, for a response made
  beforehand by \code{survival::Surv} with a numeric status (see
  \code{formula}; the response is checked before \code{na.action}, so
  that the rows such a recoding made missing are not dropped unseen);
  \code{cluster()} in the censoring formula, clusters given both as an
  argument and in the formula, more than one \code{cluster()} term or one
  in an interaction; weights that are not numeric, not finite, negative,
  all zero or zero for every event of interest, frequency weights that
  are not whole numbers, \code{weights.type = "frequency"} without
  \code{weights} or with \code{propensity}, and weights or clusters
  that do not have one value for each row of the data; entry times that
  are not finite or not below the exit time (the message gives the
  number of such rows and the first); a covariate missing for every subject; times
  that are not numeric, not finite or negative; covariates that are not
  finite or constant; a status value that is not a whole number; no event
  of the cause of interest; fewer than two subjects; a stratified
  censoring model with a single stratum; no censored subject for a Cox
  censoring model; aliased columns of either model (below); a single
  cluster (see \code{cluster}); several rows per subject with clusters
  (see the section \dQuote{Delayed entry}); a \code{cens.ties} other
  than \code{"right"} or \code{"left"}; and an option of the wrong kind.
  With \code{engine = "reference"} only: \code{cens.ties = "left"}, times
  or covariates beyond the
  single-precision range (covariates are judged after rounding to single
  precision), more than 21 covariates in either model, and a data set
  whose work would not fit in memory.  The memory needed is estimated from
  the number of subjects (the library holds several
  \eqn{n \times n}{n x n} single-precision matrices) and compared with
  the memory the system reports as available, or with the option
  \code{ketumo.memory.limit}.

  A column of the regression design (after \code{model.matrix}) or of
  the censoring model's is aliased when it is a linear combination of
  the columns before it among the subjects of positive weight, as
  \code{lm} and \code{coxph} judge theirs: the error names each aliased
  column and the columns it combines.  It is judged on the cross product
  of the centred columns (two passes over the sorted design, one for the
  means and one for the cross product, \eqn{O(n p^2)}{O(n p^2)} work on
  threads without a copy of the design; then \eqn{p \times p}{p x p}
  work): a column whose part not explained by the columns before it has
  less than \eqn{10^{-9}}{1e-9} of its own variance (a squared multiple
  correlation above \eqn{1 - 10^{-9}}{1 - 1e-9}) is aliased.

  Warnings are raised, and the model fitted, when codes may be misread
  (see \code{cencode}); when a stratified censoring model has a stratum
  for every subject, or no censored subject in any stratum; when the
  clusters are few (see \code{cluster}); when the data look like several
  rows per subject (see the section \dQuote{Delayed entry}); and, with
  \code{engine = "reference"}, when rounding the times to single
  precision makes distinct times equal (the warning gives their number).

  The engines' outcome codes become R conditions.  A fit that does not
  converge (coefficients or censoring model) is an error.  With the
  scalable engine the error names its cause from the last iterate of
  the Newton-Raphson iteration and its information: a coefficient
  running off to infinity, whose information has collapsed to below
  \eqn{10^{-3}}{1e-3} of \eqn{d s^2}{d s^2} (\eqn{d}{d} the events, or
  for the censoring model the censorings, and \eqn{s}{s} the column's
  standard deviation), is named as separation (monotone likelihood: a
  binary covariate whose events all have the same value, say); else a
  singular information names the nearly collinear columns among the
  subjects at risk; fewer events of the cause of interest than
  coefficients, or as many, are named first; a determinant of the
  censoring model's information below \eqn{10^{-5}}{1e-5} names the
  censoring covariates of small information (a small scale) or the
  nearly collinear ones, and so does the warning for a censoring
  information that the variance cannot invert.  A failure of
  the variance computation (a singular information matrix, or an
  information matrix of the censoring Cox model that is not invertible)
  is a warning: the coefficients are returned and the variance, standard
  errors and influence terms are \code{NA}.  Both engines report these
  failures with the same messages; the reference engine's failures to
  converge add that the double-precision engine may converge (covariates
  on a large scale, such as calendar years, can defeat the
  single-precision iteration).  The scalable engine iterates on the
  covariates centred and multiplied by powers of two, and reports its
  results on their own scale, so that the scale of a covariate (dollars,
  days, 1e-153) does not decide whether it fits; results that lie beyond
  the double-precision range on that scale are an error.  When the
  information matrix of the censoring Cox model is not invertible, the
  scalable engine returns no
  baseline hazard (the reference engine returns the hazard without its
  standard error).
}
\value{
  An object of class \code{"fgweight"}, a list with
  \item{coefficients}{the estimated coefficients.}
  \item{var}{the variance matrix, \code{crossprod(beta_if)} (with
    frequency weights \code{crossprod(beta_if, beta_if / weights)}), or
    with clusters the cross product of the cluster sums of \code{beta_if}
    (the subjects taken in the time-sorted order).}
  \item{se}{standard errors, the square roots of the diagonal of \code{var}.}
  \item{beta_var}{the variances as computed by the library (the diagonal of
    its sandwich matrix); they agree with \code{diag(var)} to single
    precision.}
  \item{beta_if}{the \eqn{n \times p}{n x p} matrix of each subject's
    influence on the coefficients, in the caller's row order.  A scalable
    fit does not keep it: \code{fit$beta_if} has the engine form it again
    from the sorted data at the fitted coefficients (the same numbers as
    the fit's variance; about 0.3 s at \eqn{10^6}{10^6} subjects), so it
    is not among \code{names(fit)}.}
  \item{cum_haz_if}{the \eqn{n \times}{n x} (number of event times) matrix
    of each subject's influence on the baseline cumulative hazard, for the
    reference engine (computed in double precision at the library's
    coefficients, with the term for the estimated censoring distribution
    when \code{cens.correction = TRUE}); \code{NULL} for the scalable
    engine, which keeps in \code{hazard_state} what it needs to compute
    columns of it.}
  \item{basehaz}{a data frame with the event times of the cause of
    interest (\code{time}), the baseline cumulative subdistribution hazard
    at covariates zero (\code{hazard}, Breslow form) and its standard error
    (\code{se}); with \code{strata()} in the formula also the stratum
    (\code{strata}, a factor), the strata one after the other, each at
    the event times of its own subjects.}
  \item{n, counts}{the number of subjects used (of rows, with frequency
    weights or \code{id}), and the numbers of events of interest, competing
    events and censorings among them.}
  \item{weights.type, subjects}{\code{"sampling"} or \code{"frequency"};
    with frequency weights or \code{id}, \code{subjects} holds the number
    of subjects the rows stand for (\code{n}) and their \code{counts}
    (with \code{id} by their last rows, and \code{several}: whether some
    subject has more than one row, and \code{entry}: the subjects' first
    entry times), \code{NULL} otherwise.}
  \item{censoring}{the censoring model: \code{model} (\code{"km"},
    \code{"km_strata"}, \code{"cox"} or \code{"cox_strata"}), a
    \code{label}, its \code{formula}, \code{covariates} and \code{strata};
    for the Cox models, when the engine gives them, \code{coefficients}:
    a matrix with columns \code{coef}, \code{se(coef)}, \code{z} and
    \code{p} for the censoring covariates (\code{NULL} otherwise).}
  \item{converged}{\code{TRUE}: a fit that does not converge is an error.}
  \item{engine, engine_reason}{the engine that fitted (\code{"reference"}
    or \code{"scalable"}) and a sentence saying why it was chosen.}
  \item{variance, variance_ok, cens.correction, cens.ties, cens.weights}{what was
    asked, and whether the variance is available.}
  \item{weights, cluster, entry, id}{the case weights, clusters, entry
    times and subjects in the caller's row order (with \code{NA} for the rows
    \code{na.exclude} removed), or \code{NULL} when not given;
    \code{n_clusters} the number of clusters.}
  \item{propensity}{with a propensity model, its \code{estimand} and
    \code{link}, and what the corrected influence needs: \code{A}, the
    subjects' influence on its coefficients, and \code{D} (see the
    argument); \code{NULL} otherwise.}
  \item{call, terms, xlevels, contrasts, means, na.action}{what the
    methods need; \code{na.action} holds the rows removed for missing
    values, whose number \code{print} and \code{summary} give.}
  Methods: \code{\link[=print.fgweight]{print}}, \code{summary},
  \code{coef}, \code{vcov}, \code{confint}, \code{nobs},
  \code{\link[=predict.fgweight]{predict}} and
  \code{\link[=plot.fgweight]{plot}}.
}
\section{Delayed entry}{
  With \code{Surv(entry, exit, status)} a subject enters the risk sets
  after its entry time: it is at risk on (\code{entry}, \code{exit}], so
  that a subject entering at \eqn{t}{t} is not at risk for an event or a
  censoring at \eqn{t}{t}.  Both mechanisms that remove information are
  estimated on these delayed risk sets:
  \describe{
    \item{censoring}{the censoring distribution \eqn{G}{G} is the
      (weighted) Kaplan-Meier estimate of the censoring times, or the
      (weighted) Breslow-Cox fit of the censoring model, with the delayed
      risk sets, within the censoring strata when there are any; as
      without delayed entry, censorings at \eqn{t}{t} count in
      \eqn{G(t)}{G(t)}, and with \code{cens.ties = "left"} each
      \eqn{G}{G} below is taken at its left limit.}
    \item{entry}{the entry (truncation) distribution
      \eqn{H(t) = P(\mathrm{entry} < t)}{H(t) = P(entry < t)} is the
      product-limit estimate in reverse time of the entry times within
      each censoring stratum (pooled when the censoring model has no
      strata): \eqn{H_s(t) = \prod_{u \ge t} \{1 - a_s(u) / N_s(u)\}}{H_s(t) = prod over entry times u >= t of (1 - a_s(u) / N_s(u))},
      \eqn{a_s(u)}{a_s(u)} the weighted number of subjects of the stratum
      entering at \eqn{u}{u} and \eqn{N_s(u)}{N_s(u)} the weighted number
      with \eqn{\mathrm{entry} \le u < \mathrm{exit}}{entry <= u < exit}.
      The product includes \eqn{u = t}{u = t}, because those entering at
      \eqn{t}{t} are not at risk at \eqn{t}{t}.}
  }
  A subject \eqn{j}{j} with a competing event at \eqn{X_j}{X_j} stays in
  the risk set of a later time \eqn{t}{t} with the weight
  \eqn{w_j\, G_j(t) / G_j(X_j) \cdot H_s(t) / H_s(X_j)}{w_j G_j(t) / G_j(X_j) H_s(t) / H_s(X_j)}.
  With \code{cens.correction = TRUE} the robust variance of the
  coefficients corrects for the estimated censoring distribution (with the
  censoring martingales on the delayed risk sets) and for the estimated
  entry distribution: subject \eqn{m}{m} moves \eqn{\log H_s}{log H_s} at
  an entry time \eqn{v}{v} of its stratum by
  \eqn{\{[v = \mathrm{entry}_m] - [\mathrm{entry}_m \le v < X_m]\, a_s(v) / N_s(v)\} / \{N_s(v) - a_s(v)\}}{([v = entry_m] - [entry_m <= v < X_m] a_s(v) / N_s(v)) / (N_s(v) - a_s(v))}
  per unit of its weight, the exact derivative of the product-limit
  factors.  The standard errors of the baseline hazard and of predicted
  incidence take in the estimated entry distribution through the
  coefficients only, not through the entry factors of the hazard's own
  risk sets (in the package's Monte Carlo design that term moves the
  hazard's standard error by less than 0.5\%); \code{print} and
  \code{summary} say so.

  Without \code{id}, several rows per subject (counting-process data, a
  subject's follow-up split into rows (\code{tstart}, \code{tstop}] as
  \code{survival::survSplit} makes them) would each be fitted as a
  separate subject with delayed entry, a subject's later rows as other
  subjects entering late and its split points as censorings; give
  \code{id} (section \dQuote{Several rows per subject}).  Such data are
  recognised by rows that start exactly where
  a censored row stops: the pairs of such rows, each censored row
  continued at most once, and their balance, that number over the rows
  entering or stopping at the times where both happen (a subject's rows
  meet one to one, a balance near 1; times on a coarse scale meet by
  chance, many entries to few censorings: a balance of 0.04 to 0.08 on
  the age scale of \code{survival::mgus2}, whole years at entry and
  months of follow-up, and of 0.25 and 0.32 for simulated whole days
  and small whole numbers).  With a balance
  above 0.5 and more than 1\% of the rows (and at least 3) in such pairs,
  the fit is refused when \code{cluster} is given (the pairs counted
  within each cluster) and gets a warning without clusters, both pointing
  to \code{id}; with clusters,
  fewer such pairs get a warning.  The check sorts the censored rows by
  cluster and finds each entry among them by binary search.
}
\section{Several rows per subject}{
  \code{fgweight(Surv(tstart, tstop, status) ~ x + z, data, id = id)}
  takes a subject's follow-up split into rows (\code{tstart},
  \code{tstop}], as \code{survival::coxph} and \code{survival::finegray}
  take counting-process data: the covariates may change from row to row
  (time-dependent covariates).  The rows of a subject, sorted by
  \code{tstart} within \code{id} (they may come in any order), must abut,
  each ending where the next begins, and every row but the last must have
  the censoring status \code{cencode}; a gap, an overlap or another status
  on an earlier row is an error that names the subject, and so are a case
  weight, a censoring stratum or a cluster that changes between a
  subject's rows.  The subject enters at its first row's \code{tstart}
  (delayed entry when that is after time 0) and leaves at its last row's
  \code{tstop} with that row's status.
  \describe{
    \item{regression}{the covariate at time \eqn{t}{t} is that of the row
      that covers \eqn{t}{t}; after a competing event the subject stays
      in the later risk sets with its censoring (and entry) weight and the
      covariates of its last row, as \code{survival::finegray} extends
      that row.}
    \item{censoring}{the censoring and entry distributions are estimated
      from the subjects, not the rows: the end of a row that another
      follows is not a censoring, and the start of a row that follows
      another is not an entry.  A Cox model of the censoring times may
      have covariates that change too: it is fitted to the rows in
      counting-process form, and after a competing event the censoring
      survival of the weight \eqn{G_j(t) / G_j(X_j)}{G_j(t) / G_j(X_j)}
      carries on with the last row's covariates.}
    \item{variance}{the robust variance sums each row's influence within
      its subject, or within \code{cluster} when coarser clusters are
      given (a cluster must hold whole subjects), with the correction for
      the estimated censoring (and entry) distribution; so do the standard
      errors of the baseline hazard and of \code{predict}.
      \code{residuals} of the influence types sum the rows of each
      subject by default; \code{fit$beta_if} has a row for each row, its
      part of its subject's influence.}
  }
  The same data in one row per subject and split into several rows with
  unchanged covariates give the same fit, to rounding (1e-12 in the
  tests, for all four censoring models, with delayed entry and case
  weights).  With Kaplan-Meier weights and no correction the
  coefficients and standard errors are those of
  \code{coxph(Surv(fgstart, fgstop, fgstatus) ~ ..., weights = fgwt,
  cluster = id)} on the data of \code{survival::finegray(..., id = id)}
  (where the times are distinct, so that the tie rules agree).

  Carrying a covariate's last value past a competing event is a
  convention of the subdistribution hazard, whose risk set keeps
  subjects who can no longer have the event.  It suits external
  covariates (a fixed schedule, the age reached, a treatment assigned by
  design); for internal covariates, measured on the subject and
  themselves moved by its disease (a laboratory value, a progression),
  the coefficients are not those of a hazard of the event of interest
  given the covariate path, and the path after a competing event is not
  observed at all: such a fit describes an association, not an effect,
  and \code{predict()} for a time-fixed covariate row does not give the
  incidence of a subject whose covariate changes; \code{predict} with
  \code{id} gives the incidence along a covariate path
  (\code{\link{predict.fgweight}}).
}
\section{Time-varying coefficients}{
  Two kinds of terms in \code{formula} give a covariate an effect that
  changes with time:
  \describe{
    \item{\code{tt(x)}}{the covariate transformed by a function of time,
      \code{tt(x, t)} (argument \code{tt}), as \code{survival::coxph}
      takes it: \code{Surv(time, status) ~ x + tt(x)} with \code{tt =
      "log"} gives \code{x} the log subdistribution hazard ratio
      \eqn{\beta_1 + \beta_2 \log t}{b1 + b2 log(t)} per unit at time
      \eqn{t}{t}, as \code{cmprsk::crr(cov1 = x, cov2 = x, tf = log)}.
      The term is taken at every event time of the cause of interest at
      which a subject is at risk: the data are split at every such time
      and the function called once on all the split rows (vectorised),
      so that the rows number up to the rows times the event times.  A
      split that would not fit in memory (the option
      \code{ketumo.memory.limit}, else the memory available) is an error
      that says so.}
    \item{\code{tstep(x, breaks)}}{a piecewise-constant change of the
      effect: the columns \code{x * (t > b)} for each break \code{b},
      named \code{t>b}, so that in \code{x + tstep(x, c(12, 60))} the
      coefficient of \code{x} is its effect up to month 12 and the
      others the changes after 12 and after 60.  The data are split at
      the breaks only: the rows grow by the breaks each subject lives
      through, not by the event times.}
  }
  The split rows are fitted as several rows per subject (see
  \dQuote{Several rows per subject}, the subject being the row of the
  data, or \code{id} when the data already have several rows per
  subject): the censoring model, the variance and its correction are
  those of the subjects.  The terms' columns are named by their labels,
  as in \code{`tt(age)`}.

  A subject with a competing event stays in the later risk sets with
  the covariates it had at that event (the convention of several rows
  per subject), and a time-varying term would need its later values,
  which the fit cannot hold yet.  So a fit is made only where no term
  changes after any competing event: for \code{tstep()} when every break
  (where the covariate is not 0) comes before the first competing event
  or after the last event time, for \code{tt()} when the function takes
  the same value at every later event time (in practice: no competing
  event before the last event of interest).  Otherwise it is an error
  naming the term.  Where it is made, the fit agrees with
  \code{cmprsk::crr(cov1, cov2, tf)} (Kaplan-Meier weights; coefficients
  and variance to 1e-11 in the tests) and with the hand-split data fitted
  with \code{id} (1e-12, all four censoring models).

  \code{predict} with a time-fixed row of \code{newdata} takes the
  covariate as fixed and its effect along time (the terms evaluated at
  each event time); with \code{id} it takes a covariate path
  (\code{\link{predict.fgweight}}).  \code{type = "lp"} and
  \code{"risk"} are refused: the linear predictor changes with time.
  \code{zph}, \code{anova}, \code{residuals} and \code{model.frame}
  work on the split rows.
}
\section{Strata in the regression}{
  \code{strata(centre)} in \code{formula} fits a baseline subdistribution
  hazard for each stratum of \code{centre} with common coefficients: the
  risk set at an event time holds the subjects of the event's stratum
  only, and the score and information are the sums over the strata of
  each stratum's, as \code{coxph(Surv(fgstart, fgstop, fgstatus) ~ x +
  strata(centre), weights = fgwt, cluster = id)} on
  \code{survival::finegray()} data fits them.  It is independent of the
  censoring model's strata, \code{censoring = ~ strata(g)}: the censoring
  weights are those of the censoring model fitted to all subjects,
  whatever the regression strata, and the two may be the same variable,
  different variables, or only one of them given.  The corrected variance
  takes in the censoring model (each of the four), delayed entry,
  weights, clusters and several rows per subject as without strata; the
  baseline hazard and its standard error are kept for each stratum
  (\code{basehaz$strata}); \code{print} and \code{summary} name the
  strata.  \code{predict} and \code{plot} take the stratum of each row
  from the stratum variable in \code{newdata}: a row without it, or with a
  level the fit did not have, is an error.  A stratum without an event of
  interest of positive weight has a baseline hazard of 0 throughout, which
  the fit warns of.  One \code{strata()} term (of one or several
  variables, crossed), outside interactions; the stratum is constant
  within a subject of several rows.  \code{anova}, \code{tidy},
  \code{glance}, \code{augment}, \code{fitted} and \code{predictRisk}
  work on such fits; \code{residuals} and \code{zph} are refused, as are
  the reference engine and a \code{propensity} model.
}
\section{What the censoring model corrects}{
  The weights \eqn{G(t) / G(X_j)}{G(t) / G(X_j)} enter only for the
  subjects with a competing event; a subject without an event keeps the
  weight 1 while it is at risk.  Censoring that depends on a covariate
  thins the risk sets of the event-free subjects by that covariate, and
  the censoring model does not undo that thinning; the score stays
  unbiased only when this thinning is also a function of the regression
  covariates.  So the censoring model removes the bias of censoring that
  depends on its covariates when they are regression covariates too, or
  when they are unrelated to the event of interest given the regression
  covariates (or when censoring does not depend on them given the
  regression covariates).  A censoring covariate (or stratum variable)
  outside the regression that does predict the event of interest leaves
  a bias, which weighting the event-free subjects as well removes:
  \code{cens.weights = "all"}.  When
  \code{censoring} names a variable that is not a variable of the
  regression formula, a message says so (with \code{cens.weights =
  "competing"}).

  With \code{cens.weights = "all"} every subject at risk at \eqn{t}{t}
  weighs \eqn{1/G_i(\min(t, X_i))}{1 / G_i(min(t, X_i))} and every event
  \eqn{1/G_i(t)}{1 / G_i(t)}: each term of the score is then an unbiased
  stand-in for the term of the uncensored data whenever censoring is
  independent of the event times given the censoring model's covariates,
  whether or not they are in the regression, as for a marginal model of
  a randomised or propensity-weighted treatment.  These weights are
  today's divided by \eqn{G_i(t)}{G_i(t)}.  With one Kaplan-Meier curve
  that factor is common to the whole risk set at \eqn{t}{t}: the
  weighted means of the covariates and the baseline hazard at given
  coefficients are those of the default weights, but each event time's
  terms of the score weigh \eqn{1/G(t)}{1 / G(t)}, so that the
  coefficients and their variance differ (both estimators are consistent
  under independent censoring).  With strata or a Cox model the factor
  differs across the risk set and so does the hazard.  The weights grow
  as follow-up thins, so that the late events weigh most: the estimate
  is less precise than with the default weights where censoring is heavy
  late, and where the subdistribution hazards are not proportional it
  is a different average of the effect over time.  The variance
  includes, with \code{cens.correction = TRUE}, the influence of each
  subject on every weight, through the Kaplan-Meier curves (in their
  Nelson-Aalen form, as for the default weights) or through the Breslow
  censoring hazard and the censoring coefficients.  In a Monte Carlo
  study (\file{bench/cens_weights_mc.R}: a randomised treatment, true
  marginal log subdistribution hazard ratio 0.5, censoring depending on a
  binary confounder that marks the early failures) the default weights
  had a bias of +0.03 (n = 500 and 2000) with \code{censoring = ~
  strata(x)} or \code{~ x}, and \code{cens.weights = "all"} a bias below
  0.005 with 95\% coverage close to 0.95.
}
\section{Tied times}{
  A subject \eqn{j}{j} with a competing event at \eqn{X_j}{X_j} stays in
  the risk set of each later event time \eqn{t}{t} of the cause of
  interest with the weight \eqn{G_j(t) / G_j(X_j)}{G_j(t) / G_j(X_j)}
  (\code{cens.ties = "right"}) or
  \eqn{G_j(t-) / G_j(X_j-)}{G_j(t-) / G_j(X_j-)} (\code{"left"}), times
  its case weight and, under delayed entry, the entry factor.  The two
  differ only where a censoring time equals an event time or a competing
  event time.  Either way \eqn{G}{G} is the same estimate: the
  Kaplan-Meier curve of the censoring times (or the Breslow-Cox curve
  \eqn{\exp\{-\exp(z_c'\gamma) \Lambda_c(t)\}}{exp(-exp(zc'gamma) Lambda_c(t))}),
  whose risk set at a censoring time \eqn{u}{u} holds every subject whose
  time is \eqn{u}{u} or later, those with an event at \eqn{u}{u}
  included; under \code{"left"} the Cox curve at the left limit is
  \eqn{\exp\{-\exp(z_c'\gamma) \Lambda_c(t-)\}}{exp(-exp(zc'gamma) Lambda_c(t-))}.
  A censored subject at \eqn{t}{t} is in the risk set of an event at
  \eqn{t}{t} with weight 1 under both conventions (unless, under
  \code{"right"}, the censoring survival there is 0).  With
  \code{cens.correction = TRUE} the correction follows the convention:
  subject \eqn{m}{m}'s censoring martingale moves
  \eqn{\log G_j(t) - \log G_j(X_j)}{log G_j(t) - log G_j(X_j)} through the
  censoring times in \eqn{(X_j, t]}{(X_j, t]}, and
  \eqn{\log G_j(t-) - \log G_j(X_j-)}{log G_j(t-) - log G_j(X_j-)} through
  those in \eqn{[X_j, t)}{[X_j, t)}; so do the standard errors of the
  baseline hazard and of \code{predict}.  Under \code{"left"} the
  influence of every subject agrees with the numerical derivative of the
  estimates in that subject's case weight, the censoring model refitted
  (for the Kaplan-Meier models in the Nelson-Aalen form of that
  derivative, as under \code{"right"}), within \eqn{10^{-9}}{1e-9} for the
  four censoring models, with case weights and with delayed entry (the
  package's tests).

  What the peers do on tied data (read from their code and checked against
  their results):
  \describe{
    \item{\code{cmprsk::crr}}{evaluates the Kaplan-Meier curve of the
      censoring times at \code{ftime * (1 - 100 * .Machine$double.eps)}:
      \eqn{G(t-) / G(X_j-)}{G(t-) / G(X_j-)}, the coefficients of
      \code{cens.ties = "left"} (on \code{survival::mgus2}, to
      \eqn{2 \times 10^{-8}}{2e-8}).  Its standard errors, which include
      the censoring correction, differentiate the weights as if they were
      \eqn{G(t) / G(X_j)}{G(t) / G(X_j)} (reproduced to
      \eqn{10^{-8}}{1e-8}), not the weights of its estimate, and so differ
      from those of \code{"left"} where censorings tie with events
      (\eqn{1.8 \times 10^{-4}}{1.8e-4} relative on mgus2).  With
      \code{cengroup} the curve is estimated within each group and is 0
      after the group's largest time, and its variance is another
      linearisation, whose standard errors differ from those of
      \code{censoring = ~ strata(g)} even where ties do not matter (by
      \eqn{10^{-5}}{1e-5} to \eqn{2 \times 10^{-3}}{2e-3} on the data we
      tried); where every group's largest time is at or after the
      last event of interest the coefficients are those of
      \code{censoring = ~ strata(g)} with \code{"left"}.}
    \item{\code{riskRegression::FGR}}{calls \code{crr}: the same numbers.}
    \item{\code{mets::cifreg}}{weighs by
      \eqn{G(t) / G(X_j-)}{G(t) / G(X_j-)}, the censorings at
      \eqn{t}{t} counted at the event time but not at the competing
      event's time, with three departures on tied data: when several
      censorings tie at an event time \eqn{t}{t}, its \eqn{G(t)}{G(t)}
      counts only the first of them, and a competing event tied with an
      event of interest counts twice in that event's risk set (weight
      \eqn{1 + G(t) / G(t-)}{1 + G(t) / G(t-)}), and events of interest tied
      at a time see risk sets that lose each of them in turn, in the order
      of the data (neither Breslow's nor Efron's).  So it agrees with
      neither convention on tied data, and with both on untied data (to
      \eqn{10^{-10}}{1e-10}).}
    \item{\code{survival::finegray}}{moves every event and competing event
      just before the censorings tied with it, so that its censoring
      Kaplan-Meier curve \eqn{G^*}{G*} leaves the subjects with an event at
      \eqn{u}{u} out of the risk set of a censoring at \eqn{u}{u}, and
      weighs by \eqn{G^*(t-) / G^*(X_j-)}{G*(t-) / G*(X_j-)}: the left
      limits of another curve, so that with \code{coxph(..., ties =
      "breslow")} it agrees with neither convention on tied data (with both
      on untied data).}
  }
}
\section{Conditions}{
  The errors and warnings of a fit that a caller may want to catch are R
  conditions with a class of their own before \code{"error"} or
  \code{"warning"}, as in \code{tryCatch(fgweight(...), ketumo_not_converged
  = function(e) ...)}: errors \code{ketumo_not_converged} (the coefficients),
  \code{ketumo_cens_not_converged} (the censoring model),
  \code{ketumo_memory}, \code{ketumo_out_of_range}, \code{ketumo_engine_failed},
  \code{ketumo_internal}, \code{ketumo_aliased}, \code{ketumo_constant},
  \code{ketumo_single_cluster} and \code{ketumo_several_rows} (with clusters);
  warnings \code{ketumo_variance_unavailable} (preceded by
  \code{ketumo_singular} or \code{ketumo_cens_singular} when an information
  matrix is singular), \code{ketumo_few_clusters}, \code{ketumo_several_rows}
  (without clusters), \code{ketumo_weight_lost} and
  \code{ketumo_unknown_outcome}.  Their messages are those described above.
}
\section{Options}{
  \describe{
    \item{\code{ketumo.memory.limit}}{a positive number of bytes: the memory
      a fit of the reference engine may use (unset: the memory the system
      reports as available).}
    \item{\code{ketumo.band.budget}}{a positive number: the most entries of
      the hazard influence that \code{plot} forms for the bands of a
      scalable fit (default \eqn{2^{26}}{2^26}).}
    \item{\code{ketumo.threads}}{a whole number from 0 to 64: the threads
      the scalable engine computes on, in every call of it (the fit, and
      \code{predict}, \code{plot}, \code{residuals} and \code{cox.zph}
      on the fit); 0, the default, takes as many as the hardware has, at
      most 8.  The results do not depend on it beyond rounding (a relative
      \eqn{10^{-13}}{1e-13}), and for a given number they are the same at
      every run.}
  }
  A value of another kind is an error that says what the option takes.
}
\references{
  Fine, J. P. and Gray, R. J. (1999). A proportional hazards model for the
  subdistribution of a competing risk. \emph{Journal of the American
  Statistical Association} \bold{94}, 496--509.
}
\seealso{\code{\link{predict.fgweight}}, \code{\link{summary.fgweight}},
  \code{\link{standardize}}, \code{\link{fgweight_all}}}
\examples{
d <- survival::mgus2
d$etime <- ifelse(d$pstat == 1, d$ptime, d$futime)
d$status <- ifelse(d$pstat == 1, 1, 2 * d$death)   # 1 PCM, 2 death, 0 censored
d <- d[1:500, ]

fit <- fgweight(Surv(etime, status) ~ age + sex, data = d)
summary(fit)

# Kaplan-Meier weights within each sex
fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ strata(sex))
## a baseline hazard for each sex, the censoring weights pooled
fgweight(Surv(etime, status) ~ age + strata(sex), data = d)

# a Cox model of the censoring times on haemoglobin and creatinine
fgweight(Surv(etime, status) ~ age + sex, data = d, censoring = ~ hgb + creat)

# the reference engine: the same model in single precision, bit-reproducible
fgweight(Surv(etime, status) ~ age + sex, data = d, engine = "reference")

# case weights, here twice the weight for the men
fgweight(Surv(etime, status) ~ age + sex, data = d,
         weights = ifelse(sex == "M", 2, 1))

# frequency weights: the subjects collapsed into the distinct rows of
# coarsened data, with the number of subjects in each; the fit is that of
# the 1384 subjects of the coarsened data, standard errors included
d$years <- ceiling(d$etime / 12)
d$decade <- 10 * (d$age \%/\% 10)
rows <- aggregate(list(count = rep(1, nrow(d))), d[c("years", "status", "decade", "sex")], sum)
fgweight(Surv(years, status) ~ decade + sex, data = rows, weights = count,
         weights.type = "frequency")

# a clustered robust variance, with made-up families of up to four subjects
d$family <- (seq_len(nrow(d)) - 1) \%/\% 4
fgweight(Surv(etime, status) ~ age + sex, data = d, cluster = family)

# delayed entry on the age scale: at risk from the age at diagnosis to the
# age at the end of follow-up, in years
d$exit_age <- d$age + d$etime / 12
fgweight(Surv(age, exit_age, status) ~ sex + hgb, data = d)
}
\keyword{survival}
\keyword{regression}
