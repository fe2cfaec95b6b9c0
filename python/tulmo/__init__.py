"""tulmo: messy CSV files into typed nullable columns (the package is being filled in)."""
