"""Figures from samples, one way for the tests, the demo, the soak and the bench alike."""
import math


def quantile(values, q):
    """The q-quantile of `values`, interpolated between order statistics; None for no values."""
    ordered = sorted(values)
    if not ordered:
        return None
    position = q * (len(ordered) - 1)
    low = int(math.floor(position))
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)
