"""Calls to model services: the OpenAI-compatible client for vision, speech,
chat and embeddings (model_http) and the model probe (model_probe)."""
