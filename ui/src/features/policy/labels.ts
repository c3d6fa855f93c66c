// The Policy screen's labels live with the organisation's administration in components/.
export * from "../../components/policy_labels";
