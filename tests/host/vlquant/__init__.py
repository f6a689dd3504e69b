"""Stand-in for the host engine ``vlquant``, for tests and examples only.

It offers the least of the engine that korvane's modules call on. It is never
installed with the package.
"""
