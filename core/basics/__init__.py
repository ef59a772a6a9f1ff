"""What every engine process shares: the failure line and its guard (errors),
fast JSON (jsonlite) and SHA-256 (sha), opening the vault (vault), the sub-
command registry and its I/O (registry), a small argument parser
(quick_args) and the masking of keys in all output (secret_mask)."""
