// Stores hold a new value on every change, so a set is copied, never changed in place.
export function withId(set, id, present) {
  const next = new Set(set);
  if (present) next.add(id);
  else next.delete(id);
  return next;
}
