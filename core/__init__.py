"""Tessorin document engine."""
