# quenlo_rag_store: vector store, keyword index and hybrid search
