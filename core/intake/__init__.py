"""Evidence coming in: archives unpacked (zip_extract), what the transcription
runners under engines/ share (transcribe) and the client of the OCR tool
(vision_ocr)."""
