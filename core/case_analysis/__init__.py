"""A case's analysis passes and its report: the model passes (analysis_model),
the passes of extract and analyze in each mode (case_passes) and a case
report's content (case_report)."""
