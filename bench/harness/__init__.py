"""The benchmark harness: contenders, the five benchmarks, and the report."""
