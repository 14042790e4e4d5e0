# test_rag_store
