// Replaced when this part of the layer is built.
