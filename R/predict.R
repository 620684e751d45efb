# predict() of a fit: the category probabilities or the expected item
# scores at given latent traits, from item_probabilities().

predict.quenmire_fit <- function(object, newdata, type = c("probabilities", "expected"), ...) {
  refuse_unused(..., call = "predict() of a fit",
                pointers = c(Theta = "use newdata =", theta = "use newdata =", se.fit = "predict() gives no standard errors"))
  type <- match_name(type, c("probabilities", "expected"), "type",
                     c(prob = "probabilities", probability = "probabilities", score = "expected",
                       response = "expected"))
  if (missing(newdata))
    stop_input("predict() needs newdata: the latent traits (a vector for one dimension, or a matrix or data frame with one column per dimension); fitted(fit) gives the expected scores at the data's EAP estimates")
  theta <- check_traits(newdata, object$dims, "newdata")
  probs <- item_probabilities(object, theta)
  items <- colnames(object$data)
  codes <- lapply(seq_along(items), function(i) response_codes(object, i))
  if (type == "probabilities") {
    out <- lapply(seq_along(items), function(i) {
      p <- probs[[i]]
      dimnames(p) <- list(rownames(theta), codes[[i]])
      p
    })
    return(stats::setNames(out, items))
  }
  expected <- vapply(seq_along(items), function(i) drop(probs[[i]] %*% codes[[i]]), numeric(nrow(theta)))
  matrix(expected, nrow(theta), length(items), dimnames = list(rownames(theta), items))
}

# Latent trait points as a matrix, one column per dimension: a vector for
# one dimension, or a matrix or data frame (its trait columns by name,
# theta or theta1 ..., when it has them, so that irt_scores() output works).
check_traits <- function(theta, dims, name) {
  traits <- trait_names(dims)
  if (is.data.frame(theta) || is.matrix(theta)) {
    if (!is.null(colnames(theta)) && all(traits %in% colnames(theta))) theta <- theta[, traits, drop = FALSE]
    theta <- as.matrix(theta)
  } else if (is.numeric(theta) && dims == 1L) {
    theta <- matrix(theta, ncol = 1L)
  }
  if (!is.numeric(theta) || !is.matrix(theta) || ncol(theta) != dims)
    stop_input("%s must be the latent traits: %s", name,
               if (dims == 1L) "a numeric vector, or a matrix or data frame of one column"
               else sprintf("a matrix or data frame with one numeric column per dimension (%d, or columns %s)", dims,
                            paste(traits, collapse = ", ")))
  if (!nrow(theta)) stop_input("%s has no trait values", name)
  if (!all(is.finite(theta)))
    stop_input("%s must be finite numbers; row %d is not", name, which(rowSums(!is.finite(theta)) > 0)[1])
  colnames(theta) <- traits
  theta
}

# The response codes of item i as the data have them (dichotomous items 0
# and 1, or 1 and 2 when so given; polytomous items from their lowest code).
response_codes <- function(fit, i) {
  if (fit$type == "dichotomous") return(c(0, 1) + code_offset(fit))
  seq_len(fit$categories[i]) - fit$code_shift
}
