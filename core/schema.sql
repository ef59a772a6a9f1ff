-- Base schema of the case vault, run once on an empty database.
--
-- It creates the engine's tables (cases, raw files, documents, pages, blocks
-- with their full-text index, extracted entities, pending verifications and
-- the embedding registry) together with the application's own tables and
-- every column the application's migrations add, so that a new vault is
-- complete after this one script.
--
-- Every table that carries case_id references cases(id) ON DELETE CASCADE:
-- a case is deleted by deleting its cases row alone.

CREATE TABLE IF NOT EXISTS cases (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    case_number TEXT,
    security_level TEXT DEFAULT 'saas',
    mcp_enabled INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    mcp_redact INTEGER NOT NULL DEFAULT 0 CHECK (mcp_redact IN (0, 1)),
    redaction_scanned_at TEXT,
    redaction_scanned_blocks INTEGER NOT NULL DEFAULT 0,
    practice_area TEXT NOT NULL DEFAULT 'general' CHECK (practice_area IN ('general', 'civil', 'criminal', 'administrative', 'non_litigation')),
    source_dir TEXT,
    filing_dir TEXT,
    local_mirror_dir TEXT,
    mirror_synced_at TEXT,
    client_side TEXT NOT NULL DEFAULT 'na' CHECK (client_side IN ('na', 'plaintiff', 'defendant', 'claimant', 'respondent', 'defender', 'victim_rep')),
    filing_profile TEXT,
    party_rules_version INTEGER NOT NULL DEFAULT 0,
    group_name TEXT NOT NULL DEFAULT '',
    trial_stage TEXT NOT NULL DEFAULT 'first_instance',
    trial_stage_source TEXT NOT NULL DEFAULT 'auto',
    case_number_source TEXT NOT NULL DEFAULT 'auto',
    practice_area_source TEXT NOT NULL DEFAULT 'auto',
    client_party_role TEXT NOT NULL DEFAULT '',
    custom_hotwords_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_cases_created ON cases(created_at);

CREATE TABLE IF NOT EXISTS raw_files (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    file_rel_path TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    file_type TEXT NOT NULL DEFAULT 'other',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    origin_path TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_raw_files_case_hash ON raw_files(case_id, file_hash);

CREATE TABLE IF NOT EXISTS documents (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    raw_file_id TEXT,
    doc_title TEXT NOT NULL DEFAULT '',
    doc_type TEXT,
    page_start INTEGER,
    page_end INTEGER,
    markdown_rel_path TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    submitting_party TEXT DEFAULT '',
    party_reason TEXT DEFAULT '',
    material_role TEXT DEFAULT '',
    evidence_no TEXT DEFAULT '',
    bundle_parent TEXT DEFAULT '',
    pinned_folder_key TEXT DEFAULT '',
    semantic_summary TEXT DEFAULT '',
    proof_purpose TEXT DEFAULT '',
    semantic_group TEXT DEFAULT '',
    canonical_title TEXT DEFAULT '',
    parent_doc_id TEXT DEFAULT '',
    content_simhash TEXT DEFAULT '',
    semantic_rel_kind TEXT DEFAULT '',
    semantic_rel_target_id TEXT DEFAULT '',
    semantic_diff_note TEXT DEFAULT '',
    semantic_updated_at TEXT DEFAULT '',
    semantic_order INTEGER DEFAULT 0,
    entity_scope_status TEXT DEFAULT 'auto',
    pending_entity_count INTEGER DEFAULT 0,
    pending_entity_preview TEXT DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_documents_case ON documents(case_id);
CREATE INDEX IF NOT EXISTS idx_documents_raw_file ON documents(raw_file_id);

-- Every evidence file the case has been given, also one answered as a
-- duplicate: its origin (its path in the project folder or offline mirror,
-- else its whole canonical path), the digest of its content when it was
-- given and the document that stands for that content. A document goes
-- only when none of its files still holds its content.
CREATE TABLE IF NOT EXISTS evidence_files (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    origin_path TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (case_id, origin_path)
);
CREATE INDEX IF NOT EXISTS idx_evidence_files_hash ON evidence_files(case_id, file_hash);
CREATE INDEX IF NOT EXISTS idx_evidence_files_doc ON evidence_files(doc_id);

CREATE TABLE IF NOT EXISTS pages (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT,
    raw_file_id TEXT,
    seq_page_num INTEGER NOT NULL DEFAULT 1,
    printed_page_label TEXT,
    overprint_num TEXT,
    image_rel_path TEXT,
    width INTEGER NOT NULL DEFAULT 0,
    height INTEGER NOT NULL DEFAULT 0,
    orientation INTEGER NOT NULL DEFAULT 0,
    layout_overview TEXT,
    reading_direction TEXT NOT NULL DEFAULT 'ltr'
);
CREATE INDEX IF NOT EXISTS idx_pages_doc ON pages(doc_id, seq_page_num);
CREATE INDEX IF NOT EXISTS idx_pages_case ON pages(case_id);

-- The implicit integer rowid of blocks is the rowid of its full-text entry.
CREATE TABLE IF NOT EXISTS blocks (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT,
    page_id TEXT,
    raw_file_id TEXT,
    block_index INTEGER NOT NULL DEFAULT 0,
    section_key TEXT,
    block_type TEXT NOT NULL DEFAULT 'paragraph',
    content_text TEXT NOT NULL DEFAULT '',
    content_markdown TEXT,
    bbox_x1 REAL,
    bbox_y1 REAL,
    bbox_x2 REAL,
    bbox_y2 REAL,
    timestamp_start_ms INTEGER,
    timestamp_end_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_blocks_page ON blocks(page_id, block_index);
CREATE INDEX IF NOT EXISTS idx_blocks_doc ON blocks(doc_id);
CREATE INDEX IF NOT EXISTS idx_blocks_case ON blocks(case_id);

-- Full-text index over the blocks' text, trigram tokens, external content.
-- Writers touch blocks only; these triggers keep the index in step.
CREATE VIRTUAL TABLE IF NOT EXISTS blocks_fts USING fts5(
    content_text,
    content = 'blocks',
    content_rowid = 'rowid',
    tokenize = 'trigram'
);
CREATE TRIGGER IF NOT EXISTS blocks_fts_after_insert AFTER INSERT ON blocks BEGIN
    INSERT INTO blocks_fts(rowid, content_text) VALUES (new.rowid, new.content_text);
END;
CREATE TRIGGER IF NOT EXISTS blocks_fts_after_delete AFTER DELETE ON blocks BEGIN
    INSERT INTO blocks_fts(blocks_fts, rowid, content_text) VALUES ('delete', old.rowid, old.content_text);
END;
CREATE TRIGGER IF NOT EXISTS blocks_fts_after_update AFTER UPDATE ON blocks BEGIN
    INSERT INTO blocks_fts(blocks_fts, rowid, content_text) VALUES ('delete', old.rowid, old.content_text);
    INSERT INTO blocks_fts(rowid, content_text) VALUES (new.rowid, new.content_text);
END;

CREATE TABLE IF NOT EXISTS entities_persons (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    id_card_or_code TEXT,
    person_role TEXT,
    contact_info TEXT,
    first_seen_doc_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    is_our_client INTEGER NOT NULL DEFAULT 0 CHECK (is_our_client IN (0, 1)),
    role_locked INTEGER NOT NULL DEFAULT 0 CHECK (role_locked IN (0, 1)),
    counterclaim_role TEXT,
    appellate_role TEXT
);
CREATE INDEX IF NOT EXISTS idx_persons_case ON entities_persons(case_id);

CREATE TABLE IF NOT EXISTS entities_stamps (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT,
    block_id TEXT,
    entity_name TEXT,
    stamp_type TEXT,
    color TEXT,
    overlapping_text TEXT,
    is_cross_page INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_stamps_case ON entities_stamps(case_id);

CREATE TABLE IF NOT EXISTS entities_finance (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT,
    block_id TEXT,
    trans_date TEXT,
    trans_ref TEXT,
    direction TEXT,
    payer_name TEXT,
    payer_account TEXT,
    payee_name TEXT,
    payee_account TEXT,
    amount_cents INTEGER,
    currency TEXT,
    summary TEXT
);
CREATE INDEX IF NOT EXISTS idx_finance_case ON entities_finance(case_id);

CREATE TABLE IF NOT EXISTS entities_events (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT,
    page_id TEXT,
    block_id TEXT,
    event_date_raw TEXT,
    event_date_sort TEXT,
    date_precision TEXT,
    event_time TEXT,
    event_location TEXT,
    involved_persons TEXT,
    event_title TEXT,
    event_summary TEXT,
    event_type TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_case_date ON entities_events(case_id, event_date_sort);

CREATE TABLE IF NOT EXISTS pending_verifications (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT,
    page_id TEXT,
    block_id TEXT,
    item_category TEXT NOT NULL DEFAULT 'low_confidence',
    prompt_message TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    lawyer_note TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    verified_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_pending_case_status ON pending_verifications(case_id, status);
CREATE INDEX IF NOT EXISTS idx_pending_doc ON pending_verifications(doc_id, page_id);

CREATE TABLE IF NOT EXISTS embedding_meta (
    model_id TEXT PRIMARY KEY,
    dimensions INTEGER NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 0 CHECK (is_active IN (0, 1)),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- The application's own tables, as its migrations create them.

CREATE TABLE IF NOT EXISTS case_anomalies (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    anomaly_type TEXT NOT NULL CHECK (anomaly_type IN ('amount_mismatch', 'date_conflict', 'party_or_stamp_mismatch', 'evidence_gap', 'factual_contradiction', 'procedural_risk')),
    severity TEXT NOT NULL DEFAULT 'medium' CHECK (severity IN ('high', 'medium', 'low')),
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    evidence_refs_json TEXT NOT NULL DEFAULT '[]',
    detection_mode TEXT NOT NULL DEFAULT 'rules' CHECK (detection_mode IN ('rules', 'llm')),
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'confirmed', 'dismissed')),
    lawyer_note TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_anomalies_case_status ON case_anomalies(case_id, status, severity);

CREATE TABLE IF NOT EXISTS block_vectors (
    block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    dimensions INTEGER NOT NULL,
    vector_blob BLOB NOT NULL,
    content_hash TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (block_id, model_id)
);
CREATE INDEX IF NOT EXISTS idx_block_vectors_case_model ON block_vectors(case_id, model_id);

CREATE TABLE IF NOT EXISTS case_redaction_entries (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    category TEXT NOT NULL CHECK (category IN ('person', 'org', 'authority', 'id_number', 'phone', 'bank_account', 'case_number', 'address', 'account_id', 'custom')),
    original_text TEXT NOT NULL,
    aliases_json TEXT NOT NULL DEFAULT '[]',
    token TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    source TEXT NOT NULL DEFAULT 'auto' CHECK (source IN ('auto', 'manual')),
    hit_count INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (case_id, token)
);
CREATE INDEX IF NOT EXISTS idx_redaction_case_enabled ON case_redaction_entries(case_id, enabled, category);

CREATE TABLE IF NOT EXISTS case_deliverables (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_kind TEXT NOT NULL CHECK (doc_kind IN ('complaint', 'defense', 'evidence_catalog', 'cross_exam', 'attorney_opinion', 'trial_outline', 'lawyer_letter', 'legal_opinion')),
    title TEXT NOT NULL,
    stance TEXT NOT NULL DEFAULT 'plaintiff',
    client_party TEXT,
    opposing_party TEXT,
    court_stage TEXT NOT NULL DEFAULT 'first_instance',
    strategy_note TEXT,
    outline_json TEXT,
    content_markdown TEXT NOT NULL DEFAULT '',
    table_rows_json TEXT,
    lint_json TEXT,
    status TEXT NOT NULL DEFAULT 'outline' CHECK (status IN ('outline', 'draft', 'final')),
    model_id TEXT,
    total_tokens INTEGER DEFAULT 0,
    version_no INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_deliverables_case_kind ON case_deliverables(case_id, doc_kind, updated_at DESC);

CREATE TABLE IF NOT EXISTS case_groups (
    name TEXT PRIMARY KEY,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS page_block_translations (
    block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    target_lang TEXT NOT NULL CHECK (target_lang IN ('zh', 'ja', 'en')),
    source_hash TEXT NOT NULL,
    translated_markdown TEXT NOT NULL,
    model_used TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (block_id, target_lang)
);
CREATE INDEX IF NOT EXISTS idx_pbt_page_lang ON page_block_translations(page_id, target_lang);

CREATE TABLE IF NOT EXISTS case_ignored_files (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    file_hash TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (case_id, file_hash)
);

CREATE TABLE IF NOT EXISTS case_semantic_plans (
    case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,
    instruction TEXT NOT NULL DEFAULT '',
    mode TEXT NOT NULL DEFAULT 'rules',
    custom_folders_json TEXT NOT NULL DEFAULT '[]',
    plan_json TEXT NOT NULL DEFAULT '{}',
    total_tokens INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- The rules extraction's record of what each document gave
-- (core/rules_extract.py). A document's text version rises with every write
-- of one of its blocks, whoever writes it; blocks without a document count
-- under doc_id ''. The guard skips the blocks that a deleted case takes
-- with it.
CREATE TABLE IF NOT EXISTS doc_text_versions (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (case_id, doc_id)
);
CREATE TRIGGER IF NOT EXISTS blocks_version_after_insert AFTER INSERT ON blocks BEGIN
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT new.case_id, COALESCE(new.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = new.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER IF NOT EXISTS blocks_version_after_delete AFTER DELETE ON blocks BEGIN
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT old.case_id, COALESCE(old.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = old.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER IF NOT EXISTS blocks_version_after_update
AFTER UPDATE OF id, case_id, doc_id, page_id, block_index, content_text ON blocks BEGIN
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT old.case_id, COALESCE(old.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = old.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT new.case_id, COALESCE(new.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = new.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
END;

-- Per document: the text version and rules digest it was read with and its
-- row counts; the parties it names, in reading order, are rows of
-- rules_doc_parties, indexed by key for the case-wide merge. Both hold only
-- what was read from the documents: the application makes them again when
-- their shape differs from this.
CREATE TABLE IF NOT EXISTS rules_doc_records (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT NOT NULL,
    text_version INTEGER NOT NULL,
    rules_digest TEXT NOT NULL,
    event_count INTEGER NOT NULL DEFAULT 0,
    finance_count INTEGER NOT NULL DEFAULT 0,
    seal_count INTEGER NOT NULL DEFAULT 0,
    block_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (case_id, doc_id)
);
CREATE TABLE IF NOT EXISTS rules_doc_parties (
    case_id TEXT NOT NULL,
    doc_id TEXT NOT NULL,
    place INTEGER NOT NULL,
    party_key TEXT NOT NULL,
    name TEXT NOT NULL,
    role TEXT,
    PRIMARY KEY (case_id, doc_id, place),
    FOREIGN KEY (case_id, doc_id) REFERENCES rules_doc_records (case_id, doc_id) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_rules_doc_parties_key
    ON rules_doc_parties (case_id, party_key, doc_id, place, name, role);

-- A document's extracted rows, found without a pass over the whole case.
CREATE INDEX IF NOT EXISTS idx_events_doc ON entities_events(doc_id);
CREATE INDEX IF NOT EXISTS idx_finance_doc ON entities_finance(doc_id);
CREATE INDEX IF NOT EXISTS idx_stamps_doc ON entities_stamps(doc_id);
