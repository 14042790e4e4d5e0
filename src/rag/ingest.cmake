# quenlo_rag: extraction, chunking, ingestion and the document catalogue
