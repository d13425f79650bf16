-- Tables of the Kelto IVR data source, as an administrator creates them.
-- Valid for SQLite and PostgreSQL; safe to run again (nothing is dropped or replaced).

-- Call detail records: one row per call that runs the call script.
CREATE TABLE IF NOT EXISTS cdr (
  callToken        VARCHAR(64) PRIMARY KEY,
  acceptedTime     TIMESTAMP,
  anumber          VARCHAR(128),
  aaddress         VARCHAR(128),
  connectedTime    TIMESTAMP,
  bnumber          VARCHAR(128),
  baddress         VARCHAR(128),
  disconnectedTime TIMESTAMP
);

-- A small table for the demo call script.
CREATE TABLE IF NOT EXISTS accounts (
  number  VARCHAR(32) PRIMARY KEY,
  name    VARCHAR(64),
  balance NUMERIC(12,2)
);
INSERT INTO accounts (number, name, balance) VALUES
  ('1001', 'Alice Example', 125.50),
  ('1002', 'Bob Example', -12.34),
  ('1003', 'Carol Example', 0)
ON CONFLICT DO NOTHING;
