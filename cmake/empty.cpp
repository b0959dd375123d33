// Anchor source for the runtime aggregates: their content comes from the module objects.
