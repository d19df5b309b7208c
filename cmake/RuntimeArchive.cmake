# Runtime archive packing (being written).
