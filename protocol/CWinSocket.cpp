// Socket layer (being written).
