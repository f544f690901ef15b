// Filled by the link layer.
