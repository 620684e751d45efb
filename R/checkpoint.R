# Checkpoints of long-format fits (in one process or over a cluster): at
# the start of every cycle of the accelerated EM (every two or three
# iterations) the state the loop carries into the cycle is written to a
# file, and irt_fit(resume = file) goes on from it. A resumed fit repeats
# the rest of the original exactly, so it ends at the estimates an
# uninterrupted fit reaches.

check_checkpoint_file <- function(file, arg) {
  if (is.null(file)) return(NULL)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    stop_input("%s must be the path of a file (one string), not %s", arg, describe_value(file))
  file <- path.expand(file)
  if (arg == "checkpoint" && !dir.exists(dirname(file)))
    stop_input("checkpoint = \"%s\": the directory %s does not exist", file, dirname(file))
  if (arg == "resume" && !file.exists(file))
    stop_input("resume = \"%s\": no such file; give the file a fit wrote with checkpoint =", file)
  file
}

# The function the core calls at the start of every EM cycle: writes the
# cycle's raw parameters, the latent parameters, the iterations done and
# the extrapolation's step bound, with what the fit must match to go on
# from them. Written beside the file and renamed onto it, so that a fit
# stopped while writing leaves the previous checkpoint whole.
checkpoint_writer <- function(file, signature) {
  force(file)
  force(signature)
  function(parameters, latent, iterations, longest) {
    state <- list(format = "Quenmire checkpoint", version = 1L, signature = signature,
                  parameters = parameters, latent = if (length(latent)) latent,
                  position = c(iterations, longest), written = Sys.time())
    part <- paste0(file, ".part")
    saveRDS(state, part)
    if (!file.rename(part, file)) stop(sprintf("could not write the checkpoint file %s", file), call. = FALSE)
    invisible()
  }
}

# The state in a checkpoint file, once it is known to be of a fit of the
# same items, model, free parameters and grid as `signature`.
read_checkpoint <- function(file, signature) {
  state <- tryCatch(readRDS(file), error = function(e) NULL)
  if (!is.list(state) || !identical(state$format, "Quenmire checkpoint"))
    stop_input("resume = \"%s\" is not a checkpoint file written by irt_fit(checkpoint = )", file)
  saved <- state$signature
  what <- c(items = "items", kinds = "item models", categories = "categories per item",
            dims = "dimensions", nodes = "quadrature grid", weights = "quadrature grid",
            free = "free parameters", latent_free = "free latent parameters")
  differ <- unique(what[!vapply(names(what), function(n) identical(saved[[n]], signature[[n]]), logical(1))])
  if (length(differ))
    stop_input("resume = \"%s\" is the checkpoint of another fit: its %s differ from this fit's; give the data and the arguments of the fit that wrote it",
               file, paste(differ, collapse = ", "))
  message(sprintf("going on from the checkpoint in %s, written %s after %d iterations",
                  file, format(state$written, "%Y-%m-%d %H:%M:%S"), as.integer(state$position[1])))
  state
}
