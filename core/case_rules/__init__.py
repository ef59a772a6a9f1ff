"""What fixed rules read out of a case: name keys (names), a document's dates,
amounts, parties and seals (entity_rules), the rules extraction and its
record (rules_extract), the party reconciliation (party_rules) under the
documents' entity scope (party_scope), the rule anomalies (analysis_rules)
and their store (anomalies), the case profile (case_profile) and the stored
case graph it reads (case_graph_store)."""
