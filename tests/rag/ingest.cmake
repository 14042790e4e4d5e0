# test_rag_ingest
