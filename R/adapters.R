# One adapter per engine: the list of what fgweight() and the methods on
# its fits (predict(), residuals(), zph(), summaries) need from the engine
# that fitted, so that none of them asks which engine it was.  The adapter
# is chosen by the engine's name, which the prepared data and the fit
# keep (engine_adapter(x), x either of them); it holds
#   label       the engine in words, for print() and summary()
#   fit(prepared)            the raw result in the standard form (engine.R)
#   complete(raw, prepared)  that result completed after interpret_messages()
#   advice      what a message of failed convergence adds
#   stores_influence   whether the raw result holds the n x p and
#               n x nevtime influences (otherwise formed on request)
#   as_fitted(d)        the sorted data as the engine saw them (fit_data())
#   event_times(times)  requested times on the scale of the fit's event times
#   hazard_influence(fit, u)  the columns of the hazard influence at the
#               distinct event indices u (all > 0), in the caller's rows
#   hazard_moments(fit, u, budget)      the sums s2 and C of hazard_moments()
#   coefficient_influence(fit)          the sorted coefficient influence of
#               a fit with its variance that does not keep it (NULL: kept)
#   bands_budgeted   whether bands at every event time would form the
#               hazard influence anew, so that band_times() thins them
engine_adapter <- function(x)
{
    if (identical(x$cens.weights, "all")) return(all_weights_adapter())
    switch(x$engine, reference = reference_adapter(), scalable = scalable_adapter(),
           stop("no engine named ", x$engine))
}

# The reference engine: single precision, every influence stored.
reference_adapter <- function()
    list(label = "reference (the single-precision library)",
         fit = fit_reference, complete = complete_reference_hazard,
         advice = "; the double-precision engine (engine = \"scalable\") may converge where single precision does not, as with covariates on a raw calendar-year scale",
         stores_influence = TRUE,
         as_fitted = function(d) {
             d$X <- matrix(as_float(d$X), nrow(d$X))
             d$Zc <- matrix(as_float(d$Zc), nrow(d$Zc))
             d
         },
         event_times = as_float,
         hazard_influence = function(fit, event_index) fit$cum_haz_if[, event_index, drop = FALSE],
         hazard_moments = stored_hazard_moments,
         coefficient_influence = function(fit) NULL,
         bands_budgeted = FALSE)

# The scalable engine: double precision, the influences formed on request
# from the fit's sorted data.
scalable_adapter <- function()
    list(label = "scalable (double precision, running sums)",
         fit = fit_scalable, complete = function(raw, prepared) raw,
         advice = "", stores_influence = FALSE,
         as_fitted = identity, event_times = identity,
         hazard_influence = function(fit, event_index) {
             H <- scalable_hazard_influence(hazard_fit(fit), event_index)
             H <- H[caller_positions(fit$sorted$ord), , drop = FALSE]
             if (!is.null(fit$na.action)) H <- stats::naresid(fit$na.action, H)
             H
         },
         hazard_moments = function(fit, u, budget) {
             mom <- scalable_hazard_moments(hazard_fit(fit), fit$sorted$cluster)
             list(s2 = mom$s2[u], C = mom$C[u, , drop = FALSE])
         },
         coefficient_influence = function(fit) {
             # (corrected for a propensity model, the influence is formed with the fit)
             hf <- hazard_fit(fit)
             if (!is.null(hf$beta_if)) hf$beta_if else scalable_coefficient_influence(hf)
         },
         bands_budgeted = TRUE)
