# Turns the runs of bench/run.R into the markdown table of bench/results.md.

compared_models <- c("1PL", "2PL", "3PL")

median_or_na <- function(v) if (length(v)) stats::median(v) else NA_real_

fmt <- function(v, digits = 3) ifelse(is.na(v), "–", formatC(v, digits = digits, format = "fg"))

# "commit abc1234" of this checkout, noting uncommitted changes in src/.
checkout_description <- function() {
  commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE),
                     error = function(e) "?", warning = function(w) "?")
  dirty <- length(tryCatch(system2("git", c("status", "--porcelain", "src"), stdout = TRUE),
                           error = function(e) character(0))) > 0
  paste0("commit ", commit, if (dirty) " with uncommitted changes in src/" else "")
}

machine_line <- function(threads, lib, qlib, build) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  cpu <- trimws(sub("^model name\\s*:", "", cpu))
  c(sprintf("Machine: %s, %d cores (parallel::detectCores()); both engines ran with %d threads.",
            cpu, parallel::detectCores(), threads),
    sprintf("Versions: %s; Quenmire %s (%s); mirt %s; Rcpp %s.",
            R.version.string, as.character(utils::packageVersion("Quenmire", lib.loc = qlib)),
            if (nzchar(build)) build else "prebuilt",
            as.character(utils::packageVersion("mirt", lib.loc = lib)),
            as.character(utils::packageVersion("Rcpp"))))
}

report_table <- function(runs, micro, threads, lib, qlib, build = "") {
  by <- split(runs, vapply(runs, function(r) paste(r$id, r$engine), ""))
  get <- function(id, engine) by[[paste(id, engine)]]
  ids <- unique(vapply(runs, `[[`, "", "id"))
  rows <- character(0)
  for (id in ids) {
    w <- workloads[[id]]
    parts <- if (w$model == "scoring") c("eap", "map") else "fit"
    for (part in parts) {
      q <- get(id, "quenmire")
      m <- get(id, "mirt")
      secs <- function(rs) median_or_na(vapply(rs, function(r)
        if (part == "fit") r$seconds[[1]] else r$seconds[[part]], 0))
      tq <- secs(q)
      tm <- secs(m)
      diff <- NA_real_
      if (length(q) && length(m)) {
        if (w$model == "scoring") {
          diff <- max(abs(q[[1]]$traits[[part]] - m[[1]]$traits[[part]]))
        } else if (w$dims == 1 && w$model %in% compared_models) {
          diff <- max(abs(q[[1]]$zetas - m[[1]]$zetas))
        }
      }
      name <- switch(part, fit = sprintf("%s %s, d = %d", id, w$model, w$dims),
                     eap = sprintf("%s EAP, %s examinees", id, format(nrow(read_workload_data(id)$x), big.mark = ",")),
                     map = sprintf("%s MAP, %s examinees", id, format(w$map_rows, big.mark = ",")))
      for (engine in c("quenmire", "mirt")) {
        rs <- if (engine == "quenmire") q else m
        if (!length(rs)) next
        r <- rs[[1]]
        rows <- c(rows, sprintf("| %s | %s | %s (%d) | %s | %s | %s | %d | %s | %s |",
          if (engine == "quenmire") name else "",
          engine, fmt(if (engine == "quenmire") tq else tm, 3), length(rs),
          if (is.na(r$iterations)) "–" else format(r$iterations),
          if (is.na(r$loglik)) "–" else formatC(r$loglik, format = "f", digits = 3),
          format(round(max(vapply(rs, `[[`, 0, "peak_mb")))),
          r$threads,
          if (engine == "quenmire") "" else fmt(diff, 2),
          if (engine == "quenmire") "" else fmt(tm / tq, 3)))
      }
    }
  }
  out <- c(machine_line(threads, lib, qlib, build), "",
           "| workload | engine | median wall s (runs) | EM iterations | log-likelihood | peak MB | threads | max abs diff | mirt / Quenmire time |",
           "|---|---|---|---|---|---|---|---|---|", rows)
  if (length(micro)) out <- c(out, "", micro)
  out
}

# Replaces the part of `file` between the two markers by `table` (appends the
# markers and the table when the file has none).
write_results_section <- function(table, file) {
  begin <- "<!-- bench/run.R table: begin -->"
  end <- "<!-- bench/run.R table: end -->"
  text <- if (file.exists(file)) readLines(file) else character(0)
  b <- match(begin, text)
  e <- match(end, text)
  section <- c(begin, table, end)
  text <- if (is.na(b) || is.na(e)) c(text, "", section)
    else c(text[seq_len(b - 1)], section, text[-seq_len(e)])
  writeLines(text, file)
}
